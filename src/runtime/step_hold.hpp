// A point in a job where a test can hold it, to see what cuts it off there leaves behind. Only
// the test driver's hooks arm one; the program never does, and an unarmed hold costs one atomic
// load.
//
//     hold.arm([&] { /* the job got here */ });
//     ... co_await hold.pass(cancel) in the job ...
//     hold.release();
#pragma once

#include "runtime/runtime.hpp"
#include "runtime/signal.hpp"

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>

namespace tarvo {

class StepHold {
public:
    // The next job to pass waits there; `reached` is called when it gets there.
    void arm(std::function<void()> reached) {
        std::lock_guard lock(mutex_);
        reached_ = std::move(reached);
        released_ = false;
        armed_ = true;
    }

    // Lets the held job go on.
    void release() { released_ = true; }

    // Waits while armed, until released or until `cancel` fires (as a hung step would end on the
    // job's Cancel or the exit). The hold is used up by the job that passes it.
    Task<void> pass(Signal cancel) {
        if (!armed_.exchange(false)) co_return;
        std::function<void()> reached;
        {
            std::lock_guard lock(mutex_);
            reached = std::move(reached_);
        }
        if (reached) reached();
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (!released_ && !cancel.fired()) {
            timer.expires_after(std::chrono::milliseconds(20));
            co_await timer.async_wait(asio::use_awaitable);
        }
    }

private:
    std::mutex mutex_;
    std::function<void()> reached_;
    std::atomic<bool> armed_{false};
    std::atomic<bool> released_{false};
};

}  // namespace tarvo
