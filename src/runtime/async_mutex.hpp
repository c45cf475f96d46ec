// An awaitable mutex that may be held across co_await, and a value guarded by one.
// Waiters are served first in, first out.
#pragma once

#include "runtime/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <optional>
#include <utility>

namespace tarvo {

class AsyncMutex {
public:
    explicit AsyncMutex(Executor ex) : slot_(std::move(ex), 1) {}
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncMutex* m) : mutex_(m) {}
        Guard(Guard&& o) noexcept : mutex_(std::exchange(o.mutex_, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                release();
                mutex_ = std::exchange(o.mutex_, nullptr);
            }
            return *this;
        }
        ~Guard() { release(); }
        void release() {
            if (mutex_) std::exchange(mutex_, nullptr)->unlock();
        }
        bool owns() const { return mutex_ != nullptr; }

    private:
        AsyncMutex* mutex_ = nullptr;
    };

    // Awaits the lock. Take the result into a named local. A wait that is cancelled (it lost a
    // race) throws like any cancelled operation: it holds nothing, so it must not hand out a
    // guard whose release would free somebody else's hold.
    Task<Guard> lock() {
        co_await slot_.async_send(boost::system::error_code{}, asio::use_awaitable);
        co_return Guard(this);
    }

    std::optional<Guard> try_lock() {
        if (slot_.try_send(boost::system::error_code{})) return Guard(this);
        return std::nullopt;
    }

private:
    void unlock() { slot_.try_receive([](boost::system::error_code) {}); }

    asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

// A value reachable only under its own AsyncMutex.
template <typename T>
class AsyncGuarded {
public:
    template <typename... Args>
    explicit AsyncGuarded(Executor ex, Args&&... args) : mutex_(std::move(ex)), value_(std::forward<Args>(args)...) {}

    class Locked {
    public:
        Locked(AsyncMutex::Guard g, T* v) : guard_(std::move(g)), value_(v) {}
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }
        void unlock() { guard_.release(); value_ = nullptr; }

    private:
        AsyncMutex::Guard guard_;
        T* value_;
    };

    Task<Locked> lock() {
        auto guard = co_await mutex_.lock();
        co_return Locked(std::move(guard), &value_);
    }

    std::optional<Locked> try_lock() {
        auto guard = mutex_.try_lock();
        if (!guard) return std::nullopt;
        return Locked(std::move(*guard), &value_);
    }

private:
    AsyncMutex mutex_;
    T value_;
};

}  // namespace tarvo
