/*
 * Runs an external tool to its end and gathers its output, either as a coroutine or synchronously
 * on the calling thread. In the coroutine path, run_tool forces the collecting modes and hands
 * run_on_strand to a new strand. There the child is spawned, and collect, which reads both pipes
 * while waiting for the exit, races the cancellation signal and a timer; the winner is turned into
 * a Collected answer. The blocking path polls both pipes and the pidfd until all three are closed.
 * A Reaper guard kills the child on any early return.
 */
#include "tools/run_tool.hpp"

#include "tools/launch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace tarvo {

using namespace asio::experimental::awaitable_operators;

namespace {

// Rounds the limit up to whole seconds and names only the program's file name, not its folder:
// 1500 ms gives "2 seconds", 1000 ms gives "1 second", 0 ms gives "0 seconds".
AppError time_limit_error(const ChildCommand& command, std::chrono::milliseconds limit) {
    const auto seconds = (limit.count() + 999) / 1000;
    return AppError::process(fmt::format("{} did not finish within {} second{}", command.program.filename().string(),
                                         seconds, seconds == 1 ? "" : "s"));
}

// Overrides whatever modes the caller set. Both pipes are needed because collect and the poll loop
// read from them, and a null standard input means a tool that reads input sees end of file.
ChildCommand collecting(ChildCommand command) {
    command.stdin_mode = StdinMode::Null;
    command.stdout_mode = OutputMode::Pipe;
    command.stderr_mode = OutputMode::Pipe;
    return command;
}

// The branches of the race must be default-constructible (co_spawn and the awaitable
// operators need that of every result), so errors travel beside the values here.
struct Drained {
    std::string text;
    std::optional<AppError> error;
};

struct Exited {
    ExitStatus status;
    std::optional<AppError> error;
};

// Turns the read result into a value-or-error pair so that a read failure never ends the && group
// early.
Task<Drained> drain(PipeReader& pipe) {
    auto r = co_await pipe.read_all();
    Drained d;
    if (r) d.text = std::move(r).value();
    else d.error = std::move(r).error();
    co_return d;
}

// Same shape as drain, for the exit status.
Task<Exited> exit_of(ChildProcess& child) {
    auto r = co_await child.wait();
    Exited e;
    if (r) e.status = *r;
    else e.error = std::move(r).error();
    co_return e;
}

// Empty only while default-constructed. Every return from run_on_strand fills it, so run_tool may
// dereference it.
struct Collected {
    std::optional<Result<ToolOutput>> result;
};

Task<Collected> collect(ChildProcess& child) {
    // The three branches run together and && waits for all of them. Reading both pipes while
    // waiting keeps a tool that writes a lot from blocking on a full pipe before it can exit. A
    // wait error outranks a stdout error, which outranks a stderr error.
    auto [out, err, exit] = co_await (drain(*child.stdout_pipe()) && drain(*child.stderr_pipe()) && exit_of(child));
    Collected c;
    if (exit.error) c.result.emplace(std::move(*exit.error));
    else if (out.error) c.result.emplace(std::move(*out.error));
    else if (err.error) c.result.emplace(std::move(*err.error));
    else c.result.emplace(ToolOutput{exit.status, std::move(out.text), std::move(err.text)});
    co_return c;
}

// With no limit the timer waits for the maximum time point, so this branch never wins the race.
// The error code is ignored: the wait ends either at the limit or because another branch won and
// the race cancelled it, and as_tuple keeps that cancellation from throwing.
Task<void> expiry(std::optional<std::chrono::milliseconds> limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    if (limit) timer.expires_after(*limit);
    else timer.expires_at(asio::steady_timer::time_point::max());
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
}

Task<Collected> run_on_strand(ChildCommand command, std::optional<std::chrono::milliseconds> limit,
                              std::optional<Signal> cancel) {
    auto ex = co_await asio::this_coro::executor;
    Collected answer;
    // A signal that has already fired answers Canceled before any child is started.
    if (cancel && cancel->fired()) {
        answer.result.emplace(AppError::canceled());
        co_return answer;
    }
    auto spawned = ChildProcess::spawn(ex, command);
    if (!spawned) {
        answer.result.emplace(std::move(spawned).error());
        co_return answer;
    }
    ChildProcess child = std::move(spawned).value();
    // Without a signal of its own, the race waits on one that never fires.
    const Signal never(ex);
    const Signal& stop = cancel ? *cancel : never;

    // The || operator yields a variant of the first branch to finish (0 collect, 1 stop, 2 expiry)
    // and cancels the other two.
    auto outcome = co_await (collect(child) || stop.wait() || expiry(limit));
    switch (outcome.index()) {
        case 0: answer = std::move(std::get<0>(outcome)); break;
        case 1: answer.result.emplace(AppError::canceled()); break;
        // Only the timer branch reaches this case, and it can only finish when a limit was given,
        // so *limit holds a value.
        default: answer.result.emplace(time_limit_error(command, *limit)); break;
    }
    // Leaving this scope kills the child's group and reaps it when it still runs.
    co_return answer;
}

}  // namespace

// The coroutine object is built here on the caller's side, then run on a strand made from the
// caller's executor. The caller resumes with whatever the race produced.
Task<Result<ToolOutput>> run_tool(ChildCommand command, std::optional<std::chrono::milliseconds> time_limit,
                                  std::optional<Signal> cancel) {
    auto ex = co_await asio::this_coro::executor;
    auto race = run_on_strand(collecting(std::move(command)), time_limit, std::move(cancel));
    Collected answer = co_await asio::co_spawn(asio::make_strand(ex), std::move(race), asio::use_awaitable);
    // run_on_strand always sets the result, so this move never reads an empty optional.
    co_return std::move(*answer.result);
}

Result<ToolOutput> run_tool_blocking(ChildCommand command, std::chrono::milliseconds time_limit) {
    command = collecting(std::move(command));
    TARVO_TRY(launch::Launched child, launch::launch(command));

    // Whatever happens below, the child does not outlive this call.
    struct Reaper {
        pid_t pid;
        bool reaped = false;
        ~Reaper() {
            if (!reaped) launch::kill_and_reap(pid);
        }
    } reaper{child.pid};

    ToolOutput output;
    const auto deadline = std::chrono::steady_clock::now() + time_limit;
    // Slots 0 and 1 are stdout and stderr and line up with sinks. Slot 2 is the pidfd, which
    // becomes readable once the child exits.
    std::array<pollfd, 3> fds{{{child.stdout_fd.get(), POLLIN, 0},
                               {child.stderr_fd.get(), POLLIN, 0},
                               {child.pidfd.get(), POLLIN, 0}}};
    std::array<std::string*, 2> sinks{&output.stdout_text, &output.stderr_text};
    std::array<char, 8192> chunk;

    // Ends only after both outputs have reached end of stream and the child has been reaped, so
    // output written just before the exit is still collected.
    while (fds[0].fd >= 0 || fds[1].fd >= 0 || fds[2].fd >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return time_limit_error(command, time_limit);
        // One extra millisecond makes up for duration_cast rounding down, so the loop does not
        // wake just short of the deadline. The cap keeps the value within an int: with 120000 ms
        // left, poll waits 60000, then the remaining time is recomputed.
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left.count() + 1, 60'000)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return AppError::io_errno(errno);
        }
        // Reads at most one chunk per ready pipe per pass. A hung-up pipe also sets revents, and
        // its read of 0 closes the slot.
        for (std::size_t i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, chunk.data(), chunk.size());
            if (n > 0) {
                sinks[i]->append(chunk.data(), static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                fds[i].fd = -1;  // end of stream (poll skips negative descriptors)
            }
        }
        // Reaping here records the status and tells the Reaper not to kill. The pipes may still
        // hold data, which later passes drain.
        if (fds[2].fd >= 0 && fds[2].revents != 0) {
            output.status = launch::reap_exited(child.pid);
            reaper.reaped = true;
            fds[2].fd = -1;
        }
    }
    return output;
}

}  // namespace tarvo
