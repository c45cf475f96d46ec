// The request with which the front end asks for a recording, and the one place where the
// running recording is kept (the `recording` member of AppState).
#pragma once

#include "recording/pending_starts.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/signal.hpp"
#include "tools/tool_paths.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tarvo {

// The argument `request` of start_recording: read from an object or an eight-element array
// in this field order.
struct StartRecordingRequest {
    std::string source_url;        // "sourceUrl"
    std::string quality;           // "quality"
    std::string project_name;      // "projectName"
    std::string storage_location;  // "storageLocation"
    std::optional<std::uint32_t> max_retries;           // "maxRetries"
    std::optional<std::string> mock_source_path;        // "mockSourcePath"
    std::optional<std::uint64_t> mock_interrupt_after_ms;  // "mockInterruptAfterMs"
    std::optional<std::string> mock_scenario;           // "mockScenario"

    bool operator==(const StartRecordingRequest&) const = default;
};

// The running (or finished, not yet collected) recording.
struct RecordingJob {
    std::string recorded_project_id;
    Signal cancel_signal;  // the task holds a second handle on the same signal
    TaskHandle task;
};

using RecordingJobCell = AsyncGuarded<std::optional<RecordingJob>>;

struct RecordingSlot {
    std::shared_ptr<RecordingJobCell> job;
    SharedToolPaths tool_paths;
    // Starts dispatched and not yet answered; stop_recording lets them settle first.
    std::shared_ptr<PendingStarts> pending_starts;
    // Held by a start from its look at the slot to its answer: starts run one at a time, so a
    // start that found no recording running is not overtaken by another that fills the slot.
    std::shared_ptr<AsyncMutex> starting;
};

RecordingSlot new_recording_slot(Executor ex, SharedToolPaths tool_paths);

// True while a job for exactly this project id is in the slot and its task has not
// finished. Waits for the slot's mutex; removes nothing.
Task<bool> is_recording_project(RecordingSlot slot, std::string project_id);

// True while a job is in the slot and its task has not finished, whatever it records.
Task<bool> recording_running(RecordingSlot slot);

}  // namespace tarvo
