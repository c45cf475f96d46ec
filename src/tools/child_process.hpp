// Child processes of the external tools.
//
// Every child runs in a process group of its own and is killed (SIGKILL) when the program
// dies (PR_SET_PDEATHSIG). Killing a child kills its whole group. Dropping a ChildProcess
// that has not been reaped kills its group and reaps it, so no handle can leak a running
// tool. When the child exits, whatever it left running in its group is killed before it is
// reaped: while the leader is an unreaped zombie its group id cannot be reused, so the
// group kill can never hit an unrelated process.
//
// Exits are observed through a pidfd: there is no SIGCHLD handler and no waitpid(-1), so
// other code that waits for its own children is never robbed of an exit status.
//
// Launch only from long-lived threads (runtime workers, the main thread): PR_SET_PDEATHSIG
// follows the thread that forked, so a child started from a thread that then exits is
// killed at once.
#pragma once

#include "runtime/runtime.hpp"
#include "model/app_error.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

enum class StdinMode { Null, Pipe };
enum class OutputMode { Pipe, Null };

struct ChildCommand {
    std::filesystem::path program;
    std::vector<std::string> args;  // without the program itself
    StdinMode stdin_mode = StdinMode::Null;
    OutputMode stdout_mode = OutputMode::Pipe;
    OutputMode stderr_mode = OutputMode::Pipe;
    // Variables ("NAME=value") set for the child on top of this process's environment,
    // replacing one of the same name.
    std::vector<std::string> environment;
};

// A command for one of the external tools: standard input from /dev/null, standard output
// and error piped. The caller adds the arguments and changes the streams it needs.
ChildCommand hidden_command(std::filesystem::path program);

// The raw wait status of a reaped child.
struct ExitStatus {
    int raw = 0;

    bool exited() const;
    // The exit code, when the child exited on its own.
    std::optional<int> code() const;
    // The signal that ended the child, when one did (a kill is not an exit code).
    std::optional<int> signal() const;
    bool success() const { return code() == 0; }
    // "exit code 1" or "killed by signal 9 (Killed)".
    std::string describe() const;
};

// The read end of a child's standard output or error.
class PipeReader {
public:
    PipeReader(Executor ex, int fd);
    PipeReader(PipeReader&&) noexcept = default;
    PipeReader& operator=(PipeReader&&) noexcept = default;

    // The next line without its "\n" (and a "\r" before it); the last line may lack the
    // "\n". None at the end of the stream.
    Task<Result<std::optional<std::string>>> read_line();
    // Everything up to the end of the stream (after what read_line already buffered).
    Task<Result<std::string>> read_all();
    // Up to buffer.size() bytes; 0 at the end of the stream.
    Task<Result<std::size_t>> read_some(asio::mutable_buffer buffer);
    void close();
    // The same pipe, what is buffered included, served by `ex` from now on. Not while a read
    // is in progress.
    PipeReader served_by(Executor ex) &&;

private:
    asio::posix::stream_descriptor pipe_;
    std::string buffered_;
    bool eof_ = false;
};

// The write end of a child's standard input.
class PipeWriter {
public:
    PipeWriter(Executor ex, int fd);
    PipeWriter(PipeWriter&&) noexcept = default;
    PipeWriter& operator=(PipeWriter&&) noexcept = default;

    // Writes every byte. A child that has closed its input gives an Io error (EPIPE).
    Task<Status> write_all(asio::const_buffer data);
    Task<Status> write_all(std::string_view text) { return write_all(asio::buffer(text.data(), text.size())); }
    // The child sees the end of its input.
    void close();
    bool is_open() const { return pipe_.is_open(); }
    // The same pipe, served by `ex` from now on. Not while a write is in progress.
    PipeWriter served_by(Executor ex) &&;

private:
    asio::posix::stream_descriptor pipe_;
};

class ChildProcess {
public:
    // Starts the child; returns once it has exec'd (or failed to: then an Io error with the
    // system's reason, for example "No such file or directory (os error 2)"). Blocks the
    // calling thread for the few milliseconds of the launch. `ex` runs the pipe and exit
    // waits.
    static Result<ChildProcess> spawn(Executor ex, const ChildCommand& command);

    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) noexcept;
    // Kills the group and reaps the child unless it has been reaped already.
    ~ChildProcess();

    pid_t pid() const;

    // The pipes stay with the child unless taken; a taken pipe belongs to its new owner.
    // Null / none when the stream was not piped or has been taken.
    PipeReader* stdout_pipe();
    PipeReader* stderr_pipe();
    PipeWriter* stdin_pipe();
    std::optional<PipeReader> take_stdout();
    std::optional<PipeReader> take_stderr();
    std::optional<PipeWriter> take_stdin();

    // Completes when the child has exited; kills what it left in its group, reaps it and
    // returns the raw status. Later calls return the same status at once.
    Task<Result<ExitStatus>> wait();
    // Non-blocking: the status when the child has exited (reaping it), else none.
    std::optional<ExitStatus> try_wait();
    // SIGKILL to the whole group. Does not reap: wait() or the destructor does. Safe to call
    // from any thread, also at the same time as wait(); does nothing once reaped.
    void kill();
    // Sends `sig` to the whole group (for a graceful SIGTERM). False once reaped.
    bool signal_group(int sig);

private:
    struct State;
    explicit ChildProcess(std::unique_ptr<State> state);
    void kill_and_reap();

    std::unique_ptr<State> state_;
};

// What a finished tool wrote and how it ended.
struct ToolOutput {
    ExitStatus status;
    std::string stdout_text;
    std::string stderr_text;
};

}  // namespace tarvo
