// The waits of the recording pipeline: each races a real event against a cancellation
// signal. A race runs on the strand of the task that awaits it (every task spawned with
// spawn_task has one of its own).
#pragma once

#include "runtime/signal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>

namespace tarvo {

// Completes when the timer expires or is cancelled.
inline Task<void> timer_expiry(asio::steady_timer& timer) {
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
}

// True when `signal` fired before `delay` elapsed.
inline Task<bool> sleep_or_cancel(const Signal& signal, std::chrono::steady_clock::duration delay) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    auto winner = co_await (timer_expiry(timer) || signal.wait());
    co_return winner.index() == 1;
}

// True when either signal fired before `delay` elapsed.
inline Task<bool> sleep_or_either(const Signal& first, const Signal& second,
                                  std::chrono::steady_clock::duration delay) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    auto winner = co_await (timer_expiry(timer) || first.wait() || second.wait());
    co_return winner.index() != 0;
}

// True when `signal` fired before the time point `due`.
inline Task<bool> wait_until_or_cancel(const Signal& signal, std::chrono::steady_clock::time_point due) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, due);
    auto winner = co_await (timer_expiry(timer) || signal.wait());
    co_return winner.index() == 1;
}

}  // namespace tarvo
