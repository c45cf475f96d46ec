// An awaitable read-write lock that may be held across co_await.
//
// Any number of readers hold it together; a writer holds it alone. Waiters are served first in,
// first out, and a reader that arrives while a writer waits queues behind that writer, so a
// steady stream of readers cannot starve a writer.
//
// A std::shared_mutex must never be held across a suspension point (the coroutine may resume on
// another thread, and a waiting thread would block a runtime worker); this lock parks the waiting
// coroutine instead. Its own std::mutex only guards the bookkeeping and is never held while a
// waiter runs.
#pragma once

#include "runtime/runtime.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tarvo {

class AsyncRwLock {
public:
    enum class Mode { Shared, Exclusive };

    AsyncRwLock() = default;
    AsyncRwLock(const AsyncRwLock&) = delete;
    AsyncRwLock& operator=(const AsyncRwLock&) = delete;

    // Releases its hold when destroyed. Move-only; take it into a named local.
    class Guard {
    public:
        Guard() = default;
        Guard(AsyncRwLock* lock, Mode mode) : lock_(lock), mode_(mode) {}
        Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)), mode_(o.mode_) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                release();
                lock_ = std::exchange(o.lock_, nullptr);
                mode_ = o.mode_;
            }
            return *this;
        }
        ~Guard() { release(); }
        void release() {
            if (lock_) std::exchange(lock_, nullptr)->unlock(mode_);
        }
        bool owns() const { return lock_ != nullptr; }

    private:
        AsyncRwLock* lock_ = nullptr;
        Mode mode_ = Mode::Shared;
    };

    Task<Guard> read() { return acquire(Mode::Shared); }
    Task<Guard> write() { return acquire(Mode::Exclusive); }

    std::optional<Guard> try_read() { return try_acquire(Mode::Shared); }
    std::optional<Guard> try_write() { return try_acquire(Mode::Exclusive); }

private:
    struct Waiter {
        Mode mode;
        Executor executor;  // where the waiter resumes
        asio::any_completion_handler<void()> handler;
    };

    Task<Guard> acquire(Mode mode) {
        if (auto guard = try_acquire(mode)) co_return std::move(*guard);
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
            [this, mode](auto handler) { enqueue(mode, std::move(handler)); }, asio::use_awaitable);
        // The releasing side has already counted us in.
        co_return Guard(this, mode);
    }

    std::optional<Guard> try_acquire(Mode mode) {
        std::lock_guard lock(mutex_);
        if (!grantable(mode)) return std::nullopt;
        take(mode);
        return Guard(this, mode);
    }

    template <typename Handler>
    void enqueue(Mode mode, Handler handler) {
        Waiter waiter{mode, asio::get_associated_executor(handler),
                      asio::any_completion_handler<void()>(std::move(handler))};
        std::unique_lock lock(mutex_);
        if (grantable(mode)) {
            take(mode);
            lock.unlock();
            wake(std::move(waiter));
            return;
        }
        waiters_.push_back(std::move(waiter));
    }

    // Caller holds mutex_. Nobody overtakes a queued waiter.
    bool grantable(Mode mode) const {
        if (writer_ || !waiters_.empty()) return false;
        return mode == Mode::Shared || readers_ == 0;
    }

    void take(Mode mode) {
        if (mode == Mode::Shared) ++readers_;
        else writer_ = true;
    }

    void unlock(Mode mode) {
        std::vector<Waiter> granted;
        {
            std::lock_guard lock(mutex_);
            if (mode == Mode::Shared) --readers_;
            else writer_ = false;
            while (!waiters_.empty() && !writer_) {
                Waiter& next = waiters_.front();
                if (next.mode == Mode::Exclusive && readers_ != 0) break;
                take(next.mode);
                granted.push_back(std::move(next));
                waiters_.pop_front();
            }
        }
        for (auto& waiter : granted) wake(std::move(waiter));
    }

    // Resumes a waiter on its own executor, never inside the releasing call.
    static void wake(Waiter waiter) {
        asio::post(waiter.executor, [h = std::move(waiter.handler)]() mutable { std::move(h)(); });
    }

    std::mutex mutex_;
    std::size_t readers_ = 0;
    bool writer_ = false;
    std::deque<Waiter> waiters_;
};

}  // namespace tarvo
