/*
 * Builds the shared cells of a RecordingSlot on one executor, and answers under the job cell's
 * lock whether a recording runs. A job stays in the slot after its task finishes, so both checks
 * also test task.finished().
 */
#include "recording/recording_slot.hpp"

namespace tarvo {

RecordingSlot new_recording_slot(Executor ex, SharedToolPaths tool_paths) {
    auto job = std::make_shared<RecordingJobCell>(ex);
    auto pending_starts = std::make_shared<PendingStarts>(ex);
    auto starting = std::make_shared<AsyncMutex>(std::move(ex));
    return RecordingSlot{std::move(job), std::move(tool_paths), std::move(pending_starts), std::move(starting)};
}

Task<bool> is_recording_project(RecordingSlot slot, std::string project_id) {
    auto job = co_await slot.job->lock();
    const bool recording = job->has_value() && (*job)->recorded_project_id == project_id &&
                           !(*job)->task.finished();
    co_return recording;
}

Task<bool> recording_running(RecordingSlot slot) {
    auto job = co_await slot.job->lock();
    const bool running = job->has_value() && !(*job)->task.finished();
    co_return running;
}

}  // namespace tarvo
