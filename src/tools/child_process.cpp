/*
 * Spawns child processes, wraps their pipes for coroutine reads and writes, and waits for or kills
 * them. ChildProcess owns a heap State holding the pid, a pidfd watched for exit and the optional
 * pipes; callers may borrow a pipe by pointer or take it out. Reaping happens once, under
 * reap_mutex, by whichever of wait, try_wait, kill_and_reap or destruction gets there first, and
 * signals go out only while the child is unreaped. PipeReader keeps its own buffer and end-of-file
 * flag, so line, whole and raw reads share one stream of bytes.
 */
#include "tools/child_process.hpp"

#include "tools/launch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>

#include <cerrno>
#include <mutex>

namespace tarvo {

// Only the program is set; arguments and every other field keep their defaults for the caller to
// fill in.
ChildCommand hidden_command(std::filesystem::path program) {
    ChildCommand command;
    command.program = std::move(program);
    return command;
}

// ---- ExitStatus ----

bool ExitStatus::exited() const { return WIFEXITED(raw); }

std::optional<int> ExitStatus::code() const {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
    if (WIFSIGNALED(raw)) return WTERMSIG(raw);
    return std::nullopt;
}

// Tries the exit code first, then the terminating signal, and prints the raw integer for a status
// that is neither. sigdescr_np may give null for an unknown signal number, hence the "unknown"
// fallback.
std::string ExitStatus::describe() const {
    if (auto c = code()) return fmt::format("exit code {}", *c);
    if (auto s = signal()) {
        const char* name = ::sigdescr_np(*s);
        return fmt::format("killed by signal {} ({})", *s, name ? name : "unknown");
    }
    return fmt::format("wait status {}", raw);
}

// ---- pipes ----

namespace {

constexpr std::size_t kReadChunk = 8192;

// Keeps the numeric value and reads it in the system category, whatever category the Boost code
// came from.
AppError io_error(const boost::system::error_code& ec) {
    return AppError::io(std::error_code(ec.value(), std::system_category()));
}

// A zero-timeout poll that checks without blocking and retries on EINTR. Any nonzero result counts
// as readable, including a negative one.
bool readable_now(int fd) {
    pollfd ready{fd, POLLIN, 0};
    int n = 0;
    do {
        n = ::poll(&ready, 1, 0);
    } while (n < 0 && errno == EINTR);
    // A failing poll is no evidence that the child runs: let the reap find out.
    return n != 0;
}

}  // namespace

PipeReader::PipeReader(Executor ex, int fd) : pipe_(std::move(ex), fd) {}

// Moves the open descriptor into a reader bound to another executor and carries over unread bytes
// and the end-of-file flag; a closed pipe becomes a reader on -1.
PipeReader PipeReader::served_by(Executor ex) && {
    const int fd = pipe_.is_open() ? pipe_.release() : -1;
    PipeReader moved(std::move(ex), fd);
    moved.buffered_ = std::move(buffered_);
    moved.eof_ = eof_;
    return moved;
}

// Lines come back without the newline and one trailing carriage return, so "a\r\nb" yields "a"
// then "b". A final unterminated fragment is returned at end of file; nullopt comes only once the
// buffer is empty too.
Task<Result<std::optional<std::string>>> PipeReader::read_line() {
    while (true) {
        const auto newline = buffered_.find('\n');
        if (newline != std::string::npos) {
            std::string line = buffered_.substr(0, newline);
            buffered_.erase(0, newline + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            co_return std::optional<std::string>(std::move(line));
        }
        if (eof_) {
            if (buffered_.empty()) co_return std::optional<std::string>();
            std::string line = std::move(buffered_);
            buffered_.clear();
            co_return std::optional<std::string>(std::move(line));
        }
        // Grows the buffer by one chunk, reads into the tail, then shrinks it back to what
        // arrived. Bytes received alongside an error stay buffered.
        const std::size_t had = buffered_.size();
        buffered_.resize(had + kReadChunk);
        auto [ec, n] = co_await pipe_.async_read_some(asio::buffer(buffered_.data() + had, kReadChunk),
                                                      asio::as_tuple(asio::use_awaitable));
        buffered_.resize(had + n);
        if (ec == asio::error::eof) {
            eof_ = true;
            continue;
        }
        if (ec) co_return io_error(ec);
    }
}

// Starts from bytes left over by read_line, then reads to end of file. Once eof_ is set, a later
// call returns only what is buffered, which is empty.
Task<Result<std::string>> PipeReader::read_all() {
    std::string all = std::move(buffered_);
    buffered_.clear();
    while (!eof_) {
        const std::size_t had = all.size();
        all.resize(had + kReadChunk);
        auto [ec, n] = co_await pipe_.async_read_some(asio::buffer(all.data() + had, kReadChunk),
                                                      asio::as_tuple(asio::use_awaitable));
        all.resize(had + n);
        if (ec == asio::error::eof) {
            eof_ = true;
            break;
        }
        if (ec) co_return io_error(ec);
    }
    co_return all;
}

// Buffered bytes are served before the pipe is read, so mixing calls with read_line loses nothing.
// For example, 10 buffered bytes and a 4-byte buffer return 4 and leave 6. Zero means end of file
// or an empty buffer.
Task<Result<std::size_t>> PipeReader::read_some(asio::mutable_buffer buffer) {
    if (!buffered_.empty()) {
        const std::size_t n = std::min(buffer.size(), buffered_.size());
        std::memcpy(buffer.data(), buffered_.data(), n);
        buffered_.erase(0, n);
        co_return n;
    }
    if (eof_ || buffer.size() == 0) co_return std::size_t{0};
    auto [ec, n] = co_await pipe_.async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) {
        eof_ = true;
        co_return std::size_t{0};
    }
    if (ec) co_return io_error(ec);
    co_return n;
}

// Errors from closing are dropped, so close never throws.
void PipeReader::close() {
    boost::system::error_code ignored;
    pipe_.close(ignored);
}

PipeWriter::PipeWriter(Executor ex, int fd) : pipe_(std::move(ex), fd) {}

PipeWriter PipeWriter::served_by(Executor ex) && {
    const int fd = pipe_.is_open() ? pipe_.release() : -1;
    return PipeWriter(std::move(ex), fd);
}

// async_write keeps writing until every byte is sent or an error occurs, so the count needs no
// check.
Task<Status> PipeWriter::write_all(asio::const_buffer data) {
    auto [ec, n] = co_await asio::async_write(pipe_, data, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return io_error(ec);
    co_return ok_status();
}

void PipeWriter::close() {
    boost::system::error_code ignored;
    pipe_.close(ignored);
}

// ---- ChildProcess ----

struct ChildProcess::State {
    // exit_watch takes ownership of the pidfd and closes it when the State is destroyed.
    State(Executor ex, pid_t p, int pidfd) : pid(p), exit_watch(std::move(ex), pidfd) {}

    pid_t pid;
    asio::posix::stream_descriptor exit_watch;  // the pidfd: readable once the child exits
    std::optional<PipeWriter> in;
    std::optional<PipeReader> out;
    std::optional<PipeReader> err;

    // Orders kill() against the reap, so a signal never reaches a reused group id.
    std::mutex reap_mutex;
    // Once true, status is final and the pid may no longer name this child, so no signal is sent.
    bool reaped = false;
    ExitStatus status;
};

// The pidfd is released from launched only after State holds it. If wrapping any descriptor
// throws, the child is killed and reaped immediately instead of being left running.
Result<ChildProcess> ChildProcess::spawn(Executor ex, const ChildCommand& command) {
    TARVO_TRY(launch::Launched launched, launch::launch(command));
    try {
        auto state = std::make_unique<State>(ex, launched.pid, launched.pidfd.get());
        launched.pidfd.release();
        if (launched.stdin_fd) state->in.emplace(ex, launched.stdin_fd.release());
        if (launched.stdout_fd) state->out.emplace(ex, launched.stdout_fd.release());
        if (launched.stderr_fd) state->err.emplace(ex, launched.stderr_fd.release());
        return ChildProcess(std::move(state));
    } catch (const boost::system::system_error& e) {
        launch::kill_and_reap(launched.pid);
        return io_error(e.code());
    }
}

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;

// The child this object held is killed and reaped before the other's state is adopted.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        kill_and_reap();
        state_ = std::move(other.state_);
    }
    return *this;
}

ChildProcess::~ChildProcess() { kill_and_reap(); }

// Calling twice is harmless: the flag, checked under the mutex, makes a repeat call, or one after
// wait or try_wait, return without signaling.
void ChildProcess::kill_and_reap() {
    if (!state_) return;
    std::lock_guard lock(state_->reap_mutex);
    if (state_->reaped) return;
    state_->status = launch::kill_and_reap(state_->pid);
    state_->reaped = true;
}

pid_t ChildProcess::pid() const { return state_ ? state_->pid : -1; }

PipeReader* ChildProcess::stdout_pipe() { return state_ && state_->out ? &*state_->out : nullptr; }
PipeReader* ChildProcess::stderr_pipe() { return state_ && state_->err ? &*state_->err : nullptr; }
PipeWriter* ChildProcess::stdin_pipe() { return state_ && state_->in ? &*state_->in : nullptr; }

// Moves the pipe out and leaves nullopt, so stdout_pipe then returns null and a second take
// returns nothing.
std::optional<PipeReader> ChildProcess::take_stdout() {
    if (!state_) return std::nullopt;
    return std::exchange(state_->out, std::nullopt);
}

std::optional<PipeReader> ChildProcess::take_stderr() {
    if (!state_) return std::nullopt;
    return std::exchange(state_->err, std::nullopt);
}

std::optional<PipeWriter> ChildProcess::take_stdin() {
    if (!state_) return std::nullopt;
    return std::exchange(state_->in, std::nullopt);
}

// Returns the stored status if another path already reaped. The lock is not held across the await
// below, so kill can run while this waits.
Task<Result<ExitStatus>> ChildProcess::wait() {
    State* state = state_.get();
    if (state == nullptr) co_return AppError::io_errno(ECHILD);
    {
        std::lock_guard lock(state->reap_mutex);
        if (state->reaped) co_return state->status;
    }
    // The reactor can report the pidfd readable while the child still runs: news of a closed
    // descriptor still in flight lands on the one that now has its number. Reaping on such a
    // report would kill a live child, so only a pidfd that really is readable counts.
    do {
        auto [ec] = co_await state->exit_watch.async_wait(asio::posix::stream_descriptor::wait_read,
                                                           asio::as_tuple(asio::use_awaitable));
        // An error or cancellation of the wait returns an I/O error and leaves the child unreaped
        // for a later call or the destructor.
        if (ec) co_return io_error(ec);
    } while (!readable_now(state->exit_watch.native_handle()));
    // Reaped is checked again because kill_and_reap or try_wait may have reaped while this
    // coroutine was suspended.
    std::lock_guard lock(state->reap_mutex);
    if (!state->reaped) {
        state->status = launch::reap_exited(state->pid);
        state->reaped = true;
    }
    co_return state->status;
}

// Never blocks: returns nullopt while the child runs, and caches the status on the first call that
// sees it exited.
std::optional<ExitStatus> ChildProcess::try_wait() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->reap_mutex);
    if (!state_->reaped) {
        if (!launch::has_exited(state_->pid)) return std::nullopt;
        state_->status = launch::reap_exited(state_->pid);
        state_->reaped = true;
    }
    return state_->status;
}

// Sends SIGKILL to the whole process group; after the reap it does nothing.
void ChildProcess::kill() { signal_group(SIGKILL); }

// Returns false without signaling when there is no state or the child was already reaped, and true
// once kill_group has been called.
bool ChildProcess::signal_group(int sig) {
    if (!state_) return false;
    std::lock_guard lock(state_->reap_mutex);
    if (state_->reaped) return false;
    launch::kill_group(state_->pid, sig);
    return true;
}

}  // namespace tarvo
