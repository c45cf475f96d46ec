// Waiting for another program that holds the project's database (a database browser, a
// backup) without holding a runtime thread: each try waits only briefly, a timer waits between
// tries. A command's reads give up after a few seconds and the command answers in words; a
// job whose media is made waits for as long as it runs.
#pragma once

#include "database/connection.hpp"
#include "model/app_error.hpp"
#include "model/records.hpp"
#include "project/active_project.hpp"
#include "runtime/runtime.hpp"
#include "runtime/signal.hpp"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tarvo {

// How long a command's reads wait in all for another program's lock.
inline constexpr std::chrono::milliseconds kCommandReadBusyBudget{2000};
// How long one try waits for the lock, and how long the timer waits between tries.
inline constexpr int kCommandReadTryMs = 200;
inline constexpr std::chrono::milliseconds kCommandReadRetryDelay{100};

template <typename R>
R read_once_briefly(const std::function<R()>& read) {
    const QuickBusyWait quick(kCommandReadTryMs);
    return read();
}

// Runs `step` (synchronous database work, safe to run again after a busy refusal: reads, or
// writes that commit whole) until it is not refused by a busy database, or `give_up_at` has
// passed; it is tried once at least.
template <typename T>
Task<Result<T>> while_busy_until(std::function<Result<T>()> step, std::chrono::steady_clock::time_point give_up_at) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        Result<T> result = read_once_briefly<Result<T>>(step);
        if (result.ok() || !is_busy_database(result.error()) || std::chrono::steady_clock::now() >= give_up_at) {
            co_return result;
        }
        timer.expires_after(kCommandReadRetryDelay);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

// while_busy_until with each try on `blocking_pool`: on a far or stalled share a try waits as
// long as the share, which a runtime thread must not.
template <typename T>
Task<Result<T>> while_busy_until(asio::thread_pool& blocking_pool, std::function<Result<T>()> step,
                                 std::chrono::steady_clock::time_point give_up_at) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        auto attempt = [&step] { return read_once_briefly<Result<T>>(step); };
        Result<T> result = co_await run_blocking(blocking_pool, std::move(attempt));
        if (result.ok() || !is_busy_database(result.error()) || std::chrono::steady_clock::now() >= give_up_at) {
            co_return result;
        }
        timer.expires_after(kCommandReadRetryDelay);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

// Runs `read` (synchronous database reads) on `blocking_pool` until it is not refused by a busy
// database, or kCommandReadBusyBudget has passed.
template <typename T>
Task<Result<T>> read_while_busy(asio::thread_pool& blocking_pool, std::function<Result<T>()> read) {
    Result<T> result = co_await while_busy_until(blocking_pool, std::move(read),
                                                 std::chrono::steady_clock::now() + kCommandReadBusyBudget);
    co_return result;
}

struct ClipAndSegments {
    Clip clip;
    std::vector<Segment> segments;
};

// A clip of the open project and the project's segments, as a command that starts from them
// reads them (read_while_busy).
Task<Result<ClipAndSegments>> read_clip_and_segments(asio::thread_pool& blocking_pool, const ActiveProject& project,
                                                     std::string clip_id);

// How long a job's step waits between two tries.
inline constexpr std::chrono::milliseconds kJobStepRetryDelay{250};

// Runs `step` (synchronous database work, safe to run again after a busy refusal) until the
// database lets it through or `cancel` fires; any other result is returned at once.
inline Task<Status> once_the_database_lets(std::function<Status()> step, Signal cancel) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        Status done = read_once_briefly<Status>(step);
        if (done.ok() || !is_busy_database(done.error()) || cancel.fired()) co_return done;
        timer.expires_after(kJobStepRetryDelay);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace tarvo
