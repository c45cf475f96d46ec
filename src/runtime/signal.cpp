#include "runtime/signal.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <thread>

namespace tarvo {

Signal::Signal(Executor ex) : state_(std::make_shared<State>(std::move(ex))) {}

void Signal::fire() const {
    state_->fired.store(true, std::memory_order_release);
    state_->channel.close();
}

bool Signal::fired() const { return state_->fired.load(std::memory_order_acquire); }

Task<void> Signal::wait() const {
    auto state = state_;  // keep the channel alive while we wait
    if (state->fired.load(std::memory_order_acquire)) co_return;
    // Nothing is ever sent: the receive completes only when the channel is closed.
    auto [ec] = co_await state->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    (void)ec;
}

Task<void> TaskHandle::join() const {
    if (!done_) co_return;
    co_await done_->wait();
}

void TaskHandle::join_blocking() const {
    if (!done_) return;
    // The done signal is fired from the task's completion handler; polling keeps this free
    // of any runtime thread.
    while (!done_->fired()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

std::optional<std::string> TaskHandle::failure() const {
    if (!finished() || !failure_ || failure_->empty()) return std::nullopt;
    return *failure_;
}

namespace {

void spawn_with(Executor strand, Task<void> task, Signal done, std::shared_ptr<std::string> failure,
                std::string name) {
    asio::co_spawn(strand, std::move(task), [done, failure, name = std::move(name)](std::exception_ptr e) {
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                *failure = fmt::format("{} ended with an exception: {}", name, ex.what());
            } catch (...) {
                *failure = fmt::format("{} ended with an unknown exception", name);
            }
            spdlog::error("{}", *failure);
        }
        // Written before the release in fire(): a caller that sees the task finished sees it.
        done.fire();
    });
}

}  // namespace

TaskHandle spawn_task(Executor strand, Task<void> task, std::string name) {
    Signal done(strand);
    auto failure = std::make_shared<std::string>();
    spawn_with(std::move(strand), std::move(task), done, failure, std::move(name));
    return TaskHandle(done, failure);
}

TaskReservation::TaskReservation(Executor ex) : done_(std::move(ex)), failure_(std::make_shared<std::string>()) {}

void spawn_reserved_task(Runtime& runtime, Task<void> task, const TaskReservation& reservation, std::string name) {
    spawn_with(runtime.new_strand(), std::move(task), reservation.done_, reservation.failure_, std::move(name));
}

TaskHandle spawn_task(Runtime& runtime, Task<void> task, std::string name) {
    return spawn_task(runtime.new_strand(), std::move(task), std::move(name));
}

}  // namespace tarvo
