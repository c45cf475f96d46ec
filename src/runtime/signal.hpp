// Cancellation signals and task handles.
//
// A Signal may be fired any number of times from any thread; every waiter,
// present or future, sees it. A job races its real event against its signal:
//     auto r = co_await (child.wait() || cancel.wait());
// Such a race must run on a strand of its own (spawn_task gives every task one).
#pragma once

#include "runtime/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <memory>
#include <string>

namespace tarvo {

class Signal {
public:
    explicit Signal(Executor ex);

    // Thread-safe and idempotent.
    void fire() const;
    bool fired() const;
    // Completes once the signal has fired (at once when it already has).
    Task<void> wait() const;
    // The very same signal (copies share one), not merely one in the same state.
    bool same_as(const Signal& other) const { return state_ == other.state_; }

private:
    struct State {
        explicit State(Executor ex) : channel(std::move(ex), 0) {}
        asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
        std::atomic<bool> fired{false};
    };
    std::shared_ptr<State> state_;
};

// The handle of a spawned task: finished() polls it, join() awaits it.
class TaskHandle {
public:
    TaskHandle() = default;
    explicit TaskHandle(Signal done) : done_(std::move(done)) {}
    // A handle whose task records how it ended abnormally in `failure` before `done` fires.
    TaskHandle(Signal done, std::shared_ptr<const std::string> failure)
        : done_(std::move(done)), failure_(std::move(failure)) {}

    bool valid() const { return done_.has_value(); }
    bool same_as(const TaskHandle& other) const {
        return done_ && other.done_ ? done_->same_as(*other.done_) : done_.has_value() == other.done_.has_value();
    }
    bool finished() const { return !done_ || done_->fired(); }
    Task<void> join() const;
    // For synchronous callers on a non-runtime thread.
    void join_blocking() const;
    // Once finished: why the task did not end normally (an exception escaped it), or none.
    std::optional<std::string> failure() const;

private:
    std::optional<Signal> done_;
    std::shared_ptr<const std::string> failure_;
};

// Spawns `task` on a new strand of the runtime. An exception escaping the task is logged
// under `name` and the handle still finishes.
TaskHandle spawn_task(Runtime& runtime, Task<void> task, std::string name = "task");
TaskHandle spawn_task(Executor strand, Task<void> task, std::string name = "task");

// A task handle made before its task, so that a starter can store it first: it reads as
// running from the moment it is made until the task given to spawn_reserved_task ends, or
// until abandon() says that no task will come.
class TaskReservation {
public:
    explicit TaskReservation(Executor ex);

    TaskHandle handle() const { return TaskHandle(done_, failure_); }
    void abandon() const { done_.fire(); }

private:
    friend void spawn_reserved_task(Runtime& runtime, Task<void> task, const TaskReservation& reservation,
                                    std::string name);
    Signal done_;
    std::shared_ptr<std::string> failure_;
};

// Spawns the task of a reservation on a new strand of the runtime; spawn it at most once.
void spawn_reserved_task(Runtime& runtime, Task<void> task, const TaskReservation& reservation, std::string name);

// A job: its task and the cancellation signal that is the only way to stop it.
struct JobHandle {
    Signal cancel;
    TaskHandle task;
};

}  // namespace tarvo
