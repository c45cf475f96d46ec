/*
 * Exercises the runtime's coroutine building blocks. block_on and run_blocking hand results back
 * to the caller. A Signal fired from any thread wakes every waiter and stays fired. TaskHandle
 * reports how a spawned task ended, and AsyncMutex and AsyncGuarded keep exclusion across
 * suspensions and when a lock wait loses a race. The || operator from Asio's awaitable operators
 * races two awaitables and returns a variant whose index tells which one finished first.
 */
#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"
#include "runtime/signal.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Waits on a steady timer so the coroutine really yields to the executor; even a zero duration
// goes through the timer.
Task<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

TEST(Runtime, BlockOnReturnsTheValue) {
    Runtime rt(2);
    auto task = []() -> Task<int> { co_return 42; };
    EXPECT_EQ(block_on(rt.executor(), task()), 42);
}

TEST(Runtime, RunBlockingResumesWithTheResult) {
    Runtime rt(2);
    auto task = [&]() -> Task<std::string> {
        auto work = [] { return std::string("done"); };
        // The lambda runs on the blocking pool, and the coroutine resumes afterwards with the
        // lambda's return value.
        std::string r = co_await run_blocking(rt.blocking_pool(), std::move(work));
        co_return r;
    };
    EXPECT_EQ(block_on(rt.new_strand(), task()), "done");
}

TEST(Signal, EveryWaiterSeesAFireFromAnyThread) {
    Runtime rt(4);
    Signal cancel(rt.executor());
    std::atomic<int> woke{0};
    std::vector<TaskHandle> tasks;
    for (int i = 0; i < 20; ++i) {
        auto waiter = [](Signal s, std::atomic<int>& w) -> Task<void> {
            // Index 1 means the signal won the race against the ten-second sleep; the losing
            // awaitable is cancelled by the operator.
            auto r = co_await (sleep_for(10s) || s.wait());
            if (r.index() == 1) ++w;
        };
        tasks.push_back(spawn_task(rt, waiter(cancel, woke)));
    }
    // Gives the 20 waiters time to reach their wait before the fire.
    std::this_thread::sleep_for(20ms);
    // Fires from a thread outside the runtime, and the second fire must be harmless, so each
    // waiter counts once and woke ends at 20.
    std::thread([&] { cancel.fire(); cancel.fire(); }).join();
    for (auto& t : tasks) t.join_blocking();
    EXPECT_EQ(woke.load(), 20);
    // A wait after the fire completes at once.
    block_on(rt.executor(), cancel.wait());
}

TEST(TaskHandle, TellsATaskThatFailedFromOneThatEnded) {
    Runtime rt(2);
    auto fine = []() -> Task<void> { co_await sleep_for(1ms); };
    auto throws = []() -> Task<void> {
        co_await sleep_for(1ms);
        throw std::runtime_error("boom");
    };
    TaskHandle ended = spawn_task(rt, fine(), "fine task");
    TaskHandle failed = spawn_task(rt, throws(), "failing task");
    ended.join_blocking();
    failed.join_blocking();
    EXPECT_EQ(ended.failure(), std::nullopt);
    // The failure text joins the name passed to spawn_task with the exception's message.
    EXPECT_EQ(failed.failure(), "failing task ended with an exception: boom");
    // A default-constructed handle has no task and so reports no failure.
    EXPECT_EQ(TaskHandle().failure(), std::nullopt);
}

TEST(AsyncMutex, CountsStayExactUnderContention) {
    Runtime rt(4);
    // 8 tasks each add 2000 under the lock, so the total must be 16000.
    AsyncGuarded<long> counter(rt.executor(), 0L);
    std::vector<TaskHandle> tasks;
    for (int i = 0; i < 8; ++i) {
        auto body = [](AsyncGuarded<long>& c) -> Task<void> {
            for (int n = 0; n < 2000; ++n) {
                auto locked = co_await c.lock();
                long v = *locked;
                // Every 100th iteration suspends between the read and the write while still
                // holding the lock; any lost update would lower the total.
                if (n % 100 == 0) co_await sleep_for(0ms);  // suspend while holding the lock
                *locked = v + 1;
            }
        };
        tasks.push_back(spawn_task(rt, body(counter)));
    }
    for (auto& t : tasks) t.join_blocking();
    auto read = [&]() -> Task<long> {
        auto locked = co_await counter.lock();
        co_return *locked;
    };
    EXPECT_EQ(block_on(rt.executor(), read()), 16000);
}

// A lock request that loses a race (to a timer or a cancellation signal) must not leave behind
// a guard that releases somebody else's hold.
TEST(AsyncMutex, AWaitThatLosesARaceLeavesTheHolderItsLock) {
    Runtime rt(2);
    AsyncMutex mutex(rt.executor());
    auto holder = mutex.try_lock();
    ASSERT_TRUE(holder);
    auto racer = [](AsyncMutex& m) -> Task<std::size_t> {
        // holder keeps the mutex, so the 20 ms sleep wins and index 1 is expected.
        auto r = co_await (m.lock() || sleep_for(20ms));
        co_return r.index();
    };
    EXPECT_EQ(block_on(rt.new_strand(), racer(mutex)), 1u);
    // The abandoned lock request must leave holder's lock in place, so the mutex stays taken until
    // holder releases it.
    EXPECT_FALSE(mutex.try_lock().has_value());
    holder->release();
    EXPECT_TRUE(mutex.try_lock().has_value());
}

}  // namespace
}  // namespace tarvo
