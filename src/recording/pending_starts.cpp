/*
 * Counts pending starts under a mutex. The first begin creates the idle signal, and the end that
 * brings the count back to zero fires and drops it. settled awaits the signal present when it is
 * called.
 */
#include "recording/pending_starts.hpp"

#include <utility>

namespace tarvo {

PendingStarts::Ticket& PendingStarts::Ticket::operator=(Ticket&& other) noexcept {
    if (this != &other) {
        release();
        owner_ = std::move(other.owner_);
    }
    return *this;
}

void PendingStarts::Ticket::release() {
    // Nulling owner_ first makes a second release, or the destructor after release, end nothing.
    if (owner_) std::exchange(owner_, nullptr)->end();
}

PendingStarts::Ticket PendingStarts::begin(const std::shared_ptr<PendingStarts>& starts) {
    {
        std::lock_guard lock(starts->mutex_);
        // Only the move from zero creates a signal; overlapping starts share it.
        if (starts->count_++ == 0) starts->idle_.emplace(starts->executor_);
    }
    return Ticket(starts);
}

void PendingStarts::end() {
    std::optional<Signal> over;
    {
        std::lock_guard lock(mutex_);
        if (--count_ == 0) over = std::exchange(idle_, std::nullopt);
    }
    // Fired outside the lock: a waiter may be resumed right here.
    if (over) over->fire();
}

std::optional<Signal> PendingStarts::busy_signal() {
    std::lock_guard lock(mutex_);
    return idle_;
}

Task<void> PendingStarts::settled() {
    std::optional<Signal> idle = busy_signal();
    if (idle) co_await idle->wait();
}

}  // namespace tarvo
