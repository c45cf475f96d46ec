/*
 * Signals the job held in the recording slot and hands back its task for the caller to wait on.
 */
#include "recording/cancel_recording.hpp"

namespace tarvo {

Task<TaskHandle> cancel_active_recording(const RecordingSlot& slot) {
    auto job = co_await slot.job->lock();
    if (!job->has_value()) co_return TaskHandle{};
    (*job)->cancel_signal.fire();
    TaskHandle task = (*job)->task;
    co_return task;
}

}  // namespace tarvo
