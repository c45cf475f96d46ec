#include "tools/launch.hpp"

#include "runtime/descriptor_limit.hpp"
#include "tools/child_registry.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace tarvo::launch {

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

namespace {

// Writing into the pipe of a child that has died must be an EPIPE error, not the end of
// the program.
void ignore_sigpipe_once() {
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Moves a descriptor to 3 or above, so that the dup2 calls onto 0, 1 and 2 in the child
// can never overwrite a descriptor that a later dup2 still needs (possible when the
// program itself runs with a standard stream closed).
Result<UniqueFd> above_std_streams(int fd) {
    UniqueFd owned(fd);
    if (fd > 2) return owned;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return AppError::io_errno(errno);
    return UniqueFd(moved);
}

struct PipePair {
    UniqueFd read;
    UniqueFd write;
};

Result<PipePair> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return AppError::io_errno(errno);
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    TARVO_TRY(UniqueFd r, above_std_streams(read_end.release()));
    TARVO_TRY(UniqueFd w, above_std_streams(write_end.release()));
    return PipePair{std::move(r), std::move(w)};
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Tells the parent why the child could not become the tool.
[[noreturn]] void report_errno_and_exit(int status_fd) {
    const int err = errno;
    ssize_t ignored = ::write(status_fd, &err, sizeof err);
    (void)ignored;
    ::_exit(127);
}

// This process's environment with `overrides` ("NAME=value") replacing or adding variables.
std::vector<std::string> child_environment(const std::vector<std::string>& overrides) {
    auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> result;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        const bool replaced = std::any_of(overrides.begin(), overrides.end(),
                                          [&](const std::string& o) { return name_of(o) == name_of(entry); });
        if (!replaced) result.emplace_back(entry);
    }
    result.insert(result.end(), overrides.begin(), overrides.end());
    return result;
}

// What the child needs, all of it made before it starts.
struct ChildSetup {
    pid_t parent = 0;
    const char* program = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
    int status_fd = -1;
    int max_fd = 0;
    rlimit descriptors{};
};

// Only async-signal-safe calls from here on, writing nothing but its own stack and errno:
// the child shares the program's memory until execve (see start_child), so it may not allocate,
// take a lock or return.
[[noreturn]] void exec_child(const ChildSetup& setup) {
    const int status_fd = setup.status_fd;
    if (::setpgid(0, 0) != 0) report_errno_and_exit(status_fd);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report_errno_and_exit(status_fd);
    // The parent may have died before the death signal was armed.
    if (::getppid() != setup.parent) ::_exit(127);

    // The program's handlers would run on the shared memory: every signal is blocked until
    // they are back to the default (the child's table is its own copy). SIGPIPE, which the
    // program ignores, is the tool's to handle.
    for (int number = 1; number < NSIG; ++number) {
        struct sigaction action {};
        if (::sigaction(number, nullptr, &action) != 0) continue;
        const bool handled = action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
        if (!handled && number != SIGPIPE) continue;
        struct sigaction standard {};
        standard.sa_handler = SIG_DFL;
        ::sigemptyset(&standard.sa_mask);
        (void)::sigaction(number, &standard, nullptr);
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    if (::dup2(setup.stdin_fd, 0) < 0 || ::dup2(setup.stdout_fd, 1) < 0 || ::dup2(setup.stderr_fd, 2) < 0) {
        report_errno_and_exit(status_fd);
    }
    // The tool gets the descriptor limit the program was started with, not the raised one.
    (void)::setrlimit(RLIMIT_NOFILE, &setup.descriptors);

    // Nothing else of the parent (listening sockets, database files, other children's
    // pipes) may leak into the tool: every descriptor from 3 up closes at exec, the status
    // pipe included.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = 3; fd < setup.max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ::execve(setup.program, setup.argv, setup.envp);
    report_errno_and_exit(status_fd);
}

// vfork, not fork: a fork copies the page tables of all the program's memory (about 100 ms
// at 190 MB here, on the calling worker thread, and more on a loaded machine) and then every
// page the other threads write before the exec; this child borrows the memory, and this
// thread waits only until the exec. Signals stay blocked until the child has put its handlers
// back to the default. In a frame of its own, so that nothing of the caller's is live across
// the vfork.
[[gnu::noinline]] pid_t start_child(const ChildSetup& setup) {
    sigset_t all, previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::vfork();
    if (pid == 0) exec_child(setup);
    const int error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return pid;
}

// The thread that starts the children. Its descriptor table is split from the program's when it
// starts, before any project is opened (App::setup starts it), and holds nothing but its end of
// the socket it is asked on and the child's descriptors while it starts one: a child copies
// only that table, so its exec closes none of the program's own files. On a network share each
// such close is a flush, a round trip to the server (project.db twice and project.lock) before
// the tool even runs.
//
// The thread lives until the program ends: the children's death signal follows it. The callers
// take turns; each sends the child's setup (this process's memory, read while the caller waits)
// with its stdin, stdout, stderr and exec-status descriptors, and gets the pid or the errno.
class LauncherThread {
public:
    static LauncherThread& get() {
        // Never destroyed: the thread serves until the exit.
        static LauncherThread* const launcher = new LauncherThread();
        return *launcher;
    }

    // The started child's pid, or -1 with errno set; none where the thread cannot serve this
    // process (it could not be started, or this is a fork of the program that started it).
    std::optional<pid_t> start(const ChildSetup& setup) {
        if (!serving_ || ::getpid() != process_) return std::nullopt;
        const std::lock_guard turn(mutex_);
        const ChildSetup* sent = &setup;
        const int fds[kDescriptors] = {setup.stdin_fd, setup.stdout_fd, setup.stderr_fd, setup.status_fd};
        if (!send_with_descriptors(caller_end_, &sent, sizeof sent, fds)) return std::nullopt;
        Reply reply{};
        ssize_t got = 0;
        do {
            got = ::recv(caller_end_, &reply, sizeof reply, 0);
        } while (got < 0 && errno == EINTR);
        // Sent and not answered: whether a child started is unknown, so none is started here.
        if (got != static_cast<ssize_t>(sizeof reply)) reply = Reply{-1, EIO};
        if (reply.pid < 0) errno = reply.error;
        return reply.pid;
    }

private:
    static constexpr int kDescriptors = 4;
    struct Reply {
        pid_t pid;
        int error;
    };

    LauncherThread() {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return;
        caller_end_ = ends[0];
        own_end_ = ends[1];
        process_ = ::getpid();
        try {
            std::thread(&LauncherThread::serve, this).detach();
            serving_ = true;
            // Files the program opens from here on must not be copied into the thread's table
            // (their copies would be closed there, a flush each on a share): wait until it has
            // its own.
            own_table_taken_.acquire();
        } catch (const std::system_error&) {
            ::close(caller_end_);
            ::close(own_end_);
        }
    }

    static bool send_with_descriptors(int socket, const void* data, std::size_t size, const int (&fds)[kDescriptors]) {
        iovec part{const_cast<void*>(data), size};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof fds);
        std::memcpy(CMSG_DATA(header), fds, sizeof fds);
        ssize_t sent = 0;
        do {
            sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        return sent == static_cast<ssize_t>(size);
    }

    // A table of its own with nothing of the program's: /dev/null on 0, 1 and 2 (so that a
    // received descriptor never lands there, where the child's dup2 calls would overwrite it, and
    // the program's own standard streams are not held open here) and the socket's end.
    void take_own_table() {
        if (::unshare(CLONE_FILES) != 0) return;
        if (own_end_ <= 2) {
            const int moved = ::fcntl(own_end_, F_DUPFD_CLOEXEC, 3);
            if (moved < 0) return;
            own_end_ = moved;
        }
        const unsigned own = static_cast<unsigned>(own_end_);
        if (own > 3) (void)::close_range(3, own - 1, 0);
        (void)::close_range(own + 1, ~0U, 0);
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null < 0) return;
        for (int fd = 0; fd <= 2; ++fd) {
            if (fd != null) ::dup2(null, fd);
        }
        if (null > 2) ::close(null);
    }

    void serve() {
        // The program's signals are for its other threads.
        sigset_t all;
        ::sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
        take_own_table();
        own_table_taken_.release();
        for (;;) {
            const ChildSetup* asked = nullptr;
            iovec part{&asked, sizeof asked};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kDescriptors)] = {};
            msghdr message{};
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t got = ::recvmsg(own_end_, &message, MSG_CMSG_CLOEXEC);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return;
            int fds[kDescriptors] = {-1, -1, -1, -1};
            const cmsghdr* header = CMSG_FIRSTHDR(&message);
            const bool whole = got == static_cast<ssize_t>(sizeof asked) && asked != nullptr && header != nullptr &&
                               header->cmsg_type == SCM_RIGHTS && header->cmsg_len == CMSG_LEN(sizeof fds);
            if (header != nullptr && header->cmsg_type == SCM_RIGHTS) {
                const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                std::memcpy(fds, CMSG_DATA(header), std::min<std::size_t>(count, kDescriptors) * sizeof(int));
            }
            Reply reply{-1, EINVAL};
            if (whole) {
                ChildSetup setup = *asked;
                setup.stdin_fd = fds[0];
                setup.stdout_fd = fds[1];
                setup.stderr_fd = fds[2];
                setup.status_fd = fds[3];
                reply.pid = start_child(setup);
                reply.error = reply.pid < 0 ? errno : 0;
            }
            // Closed before the answer: the caller reads the exec status until every write end
            // is gone.
            for (int fd : fds) {
                if (fd >= 0) ::close(fd);
            }
            ssize_t sent = 0;
            do {
                sent = ::send(own_end_, &reply, sizeof reply, MSG_NOSIGNAL);
            } while (sent < 0 && errno == EINTR);
        }
    }

    std::mutex mutex_;
    int caller_end_ = -1;
    int own_end_ = -1;
    pid_t process_ = 0;
    bool serving_ = false;
    // Released by the thread once its descriptor table is its own.
    std::binary_semaphore own_table_taken_{0};
};

// Started by the launcher thread, or here where it cannot serve.
pid_t start_child_process(const ChildSetup& setup) {
    if (std::optional<pid_t> pid = LauncherThread::get().start(setup)) return *pid;
    return start_child(setup);
}

}  // namespace

void start_launcher() { (void)LauncherThread::get(); }

Result<Launched> launch(const ChildCommand& command) {
    ignore_sigpipe_once();

    // Everything the child needs is built before the fork.
    const std::string program = command.program.string();
    std::vector<std::string> arg_storage;
    arg_storage.reserve(command.args.size() + 1);
    arg_storage.push_back(program);
    for (const auto& a : command.args) arg_storage.push_back(a);
    std::vector<char*> argv;
    argv.reserve(arg_storage.size() + 1);
    for (auto& a : arg_storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_storage = child_environment(command.environment);
    std::vector<char*> envp;
    envp.reserve(env_storage.size() + 1);
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);

    const int null_raw = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_raw < 0) return AppError::io_errno(errno);
    TARVO_TRY(UniqueFd dev_null, above_std_streams(null_raw));

    std::optional<PipePair> in, out, err;
    if (command.stdin_mode == StdinMode::Pipe) {
        TARVO_TRY(auto p, make_pipe());
        in = std::move(p);
    }
    if (command.stdout_mode == OutputMode::Pipe) {
        TARVO_TRY(auto p, make_pipe());
        out = std::move(p);
    }
    if (command.stderr_mode == OutputMode::Pipe) {
        TARVO_TRY(auto p, make_pipe());
        err = std::move(p);
    }
    TARVO_TRY(PipePair status, make_pipe());

    const int child_stdin = in ? in->read.get() : dev_null.get();
    const int child_stdout = out ? out->write.get() : dev_null.get();
    const int child_stderr = err ? err->write.get() : dev_null.get();

    rlimit limit{};
    int max_fd = 4096;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        max_fd = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
    }

    ChildSetup setup;
    setup.parent = ::getpid();
    setup.program = program.c_str();
    setup.argv = argv.data();
    setup.envp = envp.data();
    setup.stdin_fd = child_stdin;
    setup.stdout_fd = child_stdout;
    setup.stderr_fd = child_stderr;
    setup.status_fd = status.write.get();
    setup.max_fd = max_fd;
    setup.descriptors = inherited_descriptor_limit();
    const pid_t pid = start_child_process(setup);
    if (pid < 0) return AppError::io_errno(errno);

    // Parent: drop the child's ends so that end of stream is seen when the child exits.
    status.write.reset();
    if (in) in->read.reset();
    if (out) out->write.reset();
    if (err) err->write.reset();
    dev_null.reset();

    int child_errno = 0;
    ssize_t got = 0;
    do {
        got = ::read(status.read.get(), &child_errno, sizeof child_errno);
    } while (got < 0 && errno == EINTR);
    if (got != 0) {
        // The exec failed (or the read did): the child exits with 127 on its own.
        const int reason = got == static_cast<ssize_t>(sizeof child_errno) ? child_errno : EIO;
        int wstatus = 0;
        while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
        }
        return AppError::io_errno(reason);
    }

    const int pidfd = pidfd_open(pid);
    if (pidfd < 0) {
        const int reason = errno;
        kill_and_reap(pid);
        return AppError::io_errno(reason);
    }

    // Known to the exit clean-up until reaped, so that no child outlives the program.
    track_child_process_group(pid);

    Launched launched;
    launched.pid = pid;
    launched.pidfd = UniqueFd(pidfd);
    if (in) launched.stdin_fd = std::move(in->write);
    if (out) launched.stdout_fd = std::move(out->read);
    if (err) launched.stderr_fd = std::move(err->read);
    return launched;
}

void kill_group(pid_t pid, int sig) {
    if (pid > 0) ::kill(-pid, sig);
}

bool has_exited(pid_t pid) {
    siginfo_t info{};
    int r = 0;
    do {
        r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    return r == 0 && info.si_pid == pid;
}

ExitStatus reap_exited(pid_t pid) {
    // The leader is a zombie: its group id is still ours.
    kill_group(pid, SIGKILL);
    untrack_child_process_group(pid);
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    return ExitStatus{wstatus};
}

ExitStatus kill_and_reap(pid_t pid) {
    kill_group(pid, SIGKILL);
    untrack_child_process_group(pid);
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    return ExitStatus{wstatus};
}

}  // namespace tarvo::launch
