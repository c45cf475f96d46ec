// The fork/exec core under ChildProcess and run_tool_blocking: plain descriptors, no Asio.
#pragma once

#include "model/app_error.hpp"
#include "tools/child_process.hpp"

#include <sys/types.h>

namespace tarvo::launch {

// Owns one descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

struct Launched {
    pid_t pid = -1;
    UniqueFd pidfd;
    UniqueFd stdin_fd;   // write end, when piped
    UniqueFd stdout_fd;  // read end, when piped
    UniqueFd stderr_fd;  // read end, when piped
};

// Starts the thread that starts every child, with a descriptor table of its own taken now: call
// it at start-up, before the program opens files a child must not close at its exec (a project's
// database and lock on a network share). Otherwise the first launch starts it.
void start_launcher();

// Forks and execs the command in a new process group; returns after the exec succeeded.
Result<Launched> launch(const ChildCommand& command);

// SIGKILL to the child's group. Only valid while the child is not reaped.
void kill_group(pid_t pid, int sig);

// Kills what the exited child left in its group, then reaps it. The child must have exited
// (pidfd readable / waitid said so).
ExitStatus reap_exited(pid_t pid);

// True when the child has exited (it is not reaped).
bool has_exited(pid_t pid);

// Kills the group and waits for the child; for destructors and error paths.
ExitStatus kill_and_reap(pid_t pid);

}  // namespace tarvo::launch
