// Turns taken in one order and served in that order, each after the one before it is done:
// the user's edits are saved in the order they came, however long one of them waits for the
// database. A turn is taken at once (no waiting) by whoever receives the work; the work then
// awaits its turn, holding no thread, and gives it back when it ends.
#pragma once

#include "runtime/signal.hpp"

#include <mutex>
#include <utility>

namespace tarvo {

class TurnQueue {
public:
    explicit TurnQueue(Executor ex) : ex_(ex), last_(std::move(ex)) { last_.fire(); }
    TurnQueue(const TurnQueue&) = delete;
    TurnQueue& operator=(const TurnQueue&) = delete;

    struct Turn {
        Signal before;  // fires when the turn before this one is done
        Signal done;    // fired by the holder once its work is done
        Task<void> wait() const { return before.wait(); }
        void end() const { done.fire(); }
    };

    // The next turn, after every turn taken so far. Thread-safe.
    Turn take() {
        Signal done(ex_);
        std::lock_guard lock(mutex_);
        Signal before = std::exchange(last_, done);
        return Turn{std::move(before), std::move(done)};
    }

    // Whether every turn taken so far is done.
    bool idle() const {
        std::lock_guard lock(mutex_);
        return last_.fired();
    }

    // Completes once every turn taken so far is done.
    Task<void> all_done() const {
        Signal last = [this] {
            std::lock_guard lock(mutex_);
            return last_;
        }();
        co_await last.wait();
    }

private:
    Executor ex_;
    mutable std::mutex mutex_;
    Signal last_;
};

}  // namespace tarvo
