// The starts of a recording that have been asked for and have not answered yet. A stop sent
// right after a start means that recording, even while the start is still creating its project
// and has put no job in the recording slot: stop_recording waits for the pending starts to
// settle before it looks at the slot.
#pragma once

#include "runtime/signal.hpp"

#include <memory>
#include <mutex>
#include <optional>

namespace tarvo {

class PendingStarts {
public:
    explicit PendingStarts(Executor ex) : executor_(std::move(ex)) {}
    PendingStarts(const PendingStarts&) = delete;
    PendingStarts& operator=(const PendingStarts&) = delete;

    // One start, counted as pending until release() or the ticket's end.
    class Ticket {
    public:
        Ticket() = default;
        Ticket(Ticket&& other) noexcept : owner_(std::move(other.owner_)) {}
        Ticket& operator=(Ticket&& other) noexcept;
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        ~Ticket() { release(); }
        void release();

    private:
        friend class PendingStarts;
        explicit Ticket(std::shared_ptr<PendingStarts> owner) : owner_(std::move(owner)) {}
        std::shared_ptr<PendingStarts> owner_;
    };

    // Counts a start from now on. Called when the start is dispatched, before its task has
    // run a step, so that a stop dispatched after it cannot miss it.
    static Ticket begin(const std::shared_ptr<PendingStarts>& starts);

    // Completes once the starts pending now are over (with any that overlap them); at once
    // when none is pending.
    Task<void> settled();

private:
    void end();
    // The signal that fires when no start is pending any more; none when none is pending now.
    std::optional<Signal> busy_signal();

    Executor executor_;
    std::mutex mutex_;
    int count_ = 0;
    std::optional<Signal> idle_;
};

}  // namespace tarvo
