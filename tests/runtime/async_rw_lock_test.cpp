/*
 * Checks AsyncRwLock in three ways. The try_ calls alone show that readers share the lock and a
 * writer excludes everyone. A writer that has queued holds back later readers. Twelve tasks on
 * four threads then contend for the lock to show that a writer never overlaps another holder.
 * Guards from read and write hold the lock for their scope, while try_ results are released
 * explicitly.
 */
#include "runtime/async_rw_lock.hpp"
#include "runtime/signal.hpp"

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace tarvo {
namespace {

using namespace std::chrono_literals;

// A real timer wait, so the coroutine truly suspends and other tasks get to run while it holds the
// lock.
Task<void> pause_briefly() {
    asio::steady_timer t(co_await asio::this_coro::executor, 50us);
    co_await t.async_wait(asio::use_awaitable);
}

TEST(AsyncRwLock, ReadersShareAndAWriterIsAlone) {
    AsyncRwLock lock;
    auto first = lock.try_read();
    auto second = lock.try_read();
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(lock.try_write());
    first->release();
    second->release();
    auto writer = lock.try_write();
    ASSERT_TRUE(writer);
    EXPECT_FALSE(lock.try_read());
    EXPECT_FALSE(lock.try_write());
    writer->release();
    EXPECT_TRUE(lock.try_read());
}

TEST(AsyncRwLock, AWaitingWriterIsNotOvertakenByLaterReaders) {
    Runtime rt(2);
    AsyncRwLock lock;
    auto reader = lock.try_read();
    ASSERT_TRUE(reader);

    std::atomic<bool> wrote{false};
    auto writer = [](AsyncRwLock& l, std::atomic<bool>& done) -> Task<void> {
        auto guard = co_await l.write();
        done = true;
    };
    TaskHandle task = spawn_task(rt, writer(lock, wrote));
    // Once the writer has queued, a new reader must wait behind it.
    while (lock.try_read().has_value()) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(wrote.load());
    reader->release();
    task.join_blocking();
    EXPECT_TRUE(wrote.load());
    // Once the writer's guard has gone out of scope, the lock is free for a writer again.
    EXPECT_TRUE(lock.try_write());
}

TEST(AsyncRwLock, HoldersNeverOverlapWithAWriterUnderContention) {
    Runtime rt(4);
    AsyncRwLock lock;
    std::atomic<int> readers{0};
    std::atomic<int> writers{0};
    std::atomic<int> violations{0};
    long counter = 0;  // written only under the write lock

    std::vector<TaskHandle> tasks;
    for (int i = 0; i < 12; ++i) {
        auto body = [](AsyncRwLock& l, std::atomic<int>& r, std::atomic<int>& w, std::atomic<int>& bad, long& n,
                       bool writes) -> Task<void> {
            for (int k = 0; k < 300; ++k) {
                if (writes) {
                    auto guard = co_await l.write();
                    // fetch_add returns the previous count, so a non-zero result means another
                    // writer was inside, and a non-zero reader count means a reader overlapped.
                    if (w.fetch_add(1) != 0 || r.load() != 0) ++bad;
                    const long seen = n;
                    // n is read before the suspension and written as seen + 1 after it, so any
                    // writer that ran in between would lose an increment and the final count would
                    // show it.
                    co_await pause_briefly();  // held across a suspension
                    n = seen + 1;
                    w.fetch_sub(1);
                } else {
                    auto guard = co_await l.read();
                    r.fetch_add(1);
                    if (w.load() != 0) ++bad;
                    co_await pause_briefly();
                    r.fetch_sub(1);
                }
            }
        };
        // i % 3 == 0 makes 4 of the 12 tasks writers (i = 0, 3, 6, 9), each adding 300, so counter
        // must end at 1200.
        tasks.push_back(spawn_task(rt, body(lock, readers, writers, violations, counter, i % 3 == 0)));
    }
    for (auto& t : tasks) t.join_blocking();
    EXPECT_EQ(violations.load(), 0);
    EXPECT_EQ(counter, 4 * 300);
}

}  // namespace
}  // namespace tarvo
