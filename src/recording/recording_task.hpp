// The spine of a recording: one task per recording runs the capture pipeline from the
// opening of its session to its close. Capture attempts (Streamlink piped into the FFmpeg
// segmenter) follow one another after growing reconnect delays, each reconnect leaves a gap of
// the time lost on the timeline, media an attempt delivers again is left out, the
// segment-indexing task runs beside it all, and the end closes the
// session and the project, logs "Recording stopped" and queues the full recording.
#pragma once

#include "lib/app_handle.hpp"
#include "master/master_jobs.hpp"
#include "project/active_project.hpp"
#include "recording/reconnect_gaps.hpp"
#include "recording/recording_slot.hpp"
#include "recording/segment_indexing.hpp"
#include "runtime/signal.hpp"
#include "runtime/unsaved_endings.hpp"
#include "tools/child_process.hpp"
#include "tools/tool_paths.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tarvo {

struct RecordingTimings {
    // Indexed by min(attempt - 1, 3): every reconnect from the fourth on waits the last one.
    std::array<std::chrono::milliseconds, 4> reconnect_delays{std::chrono::seconds(2), std::chrono::seconds(5),
                                                              std::chrono::seconds(10), std::chrono::seconds(20)};
    // How long FFmpeg may take to write out the segment it holds once its input has ended.
    std::chrono::milliseconds segmenter_finish_limit{std::chrono::seconds(10)};
    std::chrono::milliseconds indexing_period{kSegmentIndexingPeriod};
};

// Everything the task owns: copies, except the job signal (a second handle on the job's),
// the tool folders and the full-recording job map, which are shared.
struct RecordingTaskInputs {
    AppHandle app;
    ActiveProject project;
    StartRecordingRequest request;
    Signal job_signal;
    MasterJobMap master_jobs;
    SharedToolPaths tools;
    RecordingTimings timings;
    // Where the recording's ending is kept when its disk cannot take it at once (the program's);
    // none in tests that do not look.
    std::shared_ptr<UnsavedEndings> unsaved_endings = nullptr;
};

std::chrono::milliseconds reconnect_delay(const RecordingTimings& timings, std::uint32_t attempt);

// "Reconnect attempt {attempt} in {seconds} seconds".
std::string reconnect_message(std::uint32_t attempt, std::chrono::milliseconds delay);

// The spawned task: runs the pipeline and turns its failure into a failed project, a
// "process-error" event and, when a segment row exists, a queued full recording.
Task<void> run_recording_task(RecordingTaskInputs inputs);

// The pipeline proper. `inputs` must outlive the await.
Task<Status> run_capture_pipeline(const RecordingTaskInputs& inputs);

// The outcome of waiting for the two children of an attempt.
struct ChildrenOutcome {
    enum class Kind { Cancelled, StorageFault, StreamlinkExited, FfmpegExited };
    Kind kind = Kind::Cancelled;
    // The exit status of the child that exited; none when waiting for it failed.
    std::optional<ExitStatus> status;
};

// `storage_fault` is the storage watch's signal: the recording folder can no longer be written.
Task<ChildrenOutcome> wait_children_or_cancel(const Signal& job_signal, const Signal& storage_fault,
                                              ChildProcess& streamlink, ChildProcess& ffmpeg);

Result<PipeWriter> ffmpeg_input_error(std::optional<PipeWriter> input);
Result<PipeReader> ffmpeg_diagnostics_error(std::optional<PipeReader> diagnostics);

}  // namespace tarvo
