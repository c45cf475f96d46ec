// Closed once the exit clean-up begins: from then on no new job may start.
//
// A job starter checks the gate before it spawns its task and again while it holds the lock
// of the slot where it stores the job. The clean-up closes the gate before it takes any slot
// lock, so a job is either stored in time to be signalled or refused.
#pragma once

#include "model/app_error.hpp"

#include <atomic>

namespace tarvo {

class ExitGate {
public:
    void close() { closed_.store(true, std::memory_order_release); }
    bool closed() const { return closed_.load(std::memory_order_acquire); }

    // Ok while jobs may start; the refusal every starter answers once exit has begun.
    Status admit() const {
        if (closed()) return AppError::other("Tarvo is closing, so no new job can start");
        return ok_status();
    }

private:
    std::atomic<bool> closed_{false};
};

}  // namespace tarvo
