// The status words of the rows and events of a project: segments, recordings, exports and
// the full recording. project.db stores them and the front end reads them, so each is
// written here once and nowhere else.
#pragma once

#include <string_view>

namespace tarvo {

// The statuses of a segment row.
// Whole and indexed.
inline constexpr std::string_view kSegmentComplete = "complete";
// A file that exists but is not whole (empty, cut short, or a stream FFprobe cannot read):
// kept on disk and listed, but left out of the full recording and clip exports, and never
// removed by the clean-up.
inline constexpr std::string_view kSegmentIncomplete = "incomplete";

// A recording's status as the project row and "recording-update" carry it.
namespace recording_status {
inline constexpr std::string_view kStarting = "starting";
inline constexpr std::string_view kRecording = "recording";
inline constexpr std::string_view kReconnecting = "reconnecting";
inline constexpr std::string_view kStopped = "stopped";
inline constexpr std::string_view kFailed = "failed";
// Left recording, starting or reconnecting by a program that exited: set when the project is
// opened again.
inline constexpr std::string_view kInterrupted = "interrupted";
}  // namespace recording_status

// An export row's status, also the status of its "export-progress".
namespace export_status {
inline constexpr std::string_view kQueued = "queued";
inline constexpr std::string_view kExporting = "exporting";
inline constexpr std::string_view kCompleted = "completed";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kCanceled = "canceled";
}  // namespace export_status

// The full recording's row (recording_masters) and its "master-progress".
namespace master_status {
inline constexpr std::string_view kQueued = "queued";
inline constexpr std::string_view kFinalizing = "finalizing";
inline constexpr std::string_view kCompleted = "completed";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kCanceled = "canceled";
}  // namespace master_status

// The record of one full-recording build (master_builds).
namespace build_status {
// Queued or running; its file has not taken its final name yet, or not yet been checked there.
inline constexpr std::string_view kBuilding = "building";
// Its validated file is taking the final name, or has taken it and is not yet settled: once
// the rename has happened the file at the final name is this build's, whatever ends the job.
inline constexpr std::string_view kPlaced = "placed";
// Its file took its final name and validated there.
inline constexpr std::string_view kCompleted = "completed";
// Its file took its final name and failed its check there; it stays there, named by the row,
// and is the file the next build replaces.
inline constexpr std::string_view kFailed = "failed";
}  // namespace build_status

}  // namespace tarvo
