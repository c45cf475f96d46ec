// The recording's state as the front end learns it: the RecordingUpdate record sent as the
// series "recording-update", "recording-elapsed", "disk-usage-changed" and, while
// reconnecting, "reconnection-state"; and the "process-error" report.
#pragma once

#include "lib/app_handle.hpp"
#include "model/app_error.hpp"
#include "model/records.hpp"
#include "model/statuses.hpp"
#include "project/active_project.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo {

namespace recording_events {
inline constexpr std::string_view kUpdate = "recording-update";
inline constexpr std::string_view kElapsed = "recording-elapsed";
inline constexpr std::string_view kDiskUsage = "disk-usage-changed";
inline constexpr std::string_view kReconnection = "reconnection-state";
inline constexpr std::string_view kProcessError = "process-error";
inline constexpr std::string_view kSegmentCompleted = "segment-completed";
}  // namespace recording_events

// The sum of the stored sizes of every segment row (not the files on disk). No overflow
// check: the figure is for display.
Result<std::int64_t> total_disk_usage(const std::filesystem::path& database_path);

// What a recording state tells of the recording so far.
struct RecordingFigures {
    std::int64_t elapsed_ms = 0;        // where the last segment ends
    std::int64_t disk_usage_bytes = 0;  // as total_disk_usage
};

// The figures read afresh, or, when the disk refuses the reading, the last ones read.
Result<RecordingFigures> read_recording_figures(const std::filesystem::path& database_path);

// Reads the figures afresh and sends the series in order. A failing query sends nothing and
// returns its error; the first failing emit ends the series and returns Other with the
// framework's text.
Status publish_recording_status(const AppHandle& app, const ActiveProject& project, std::string_view status,
                                std::optional<std::string> message);
// As above, with figures known already.
Status publish_recording_status(const AppHandle& app, const ActiveProject& project, std::string_view status,
                                std::optional<std::string> message, const RecordingFigures& figures);

// A "process-error" payload: the figures as publish_recording_status reads them, with 0 for
// a query that fails (a failure report must not fail itself).
RecordingUpdate failure_report(const ActiveProject& project, std::string_view status, std::string message);

// Sends a RecordingUpdate under the given name.
Status emit_recording_update(const AppHandle& app, std::string_view event, const RecordingUpdate& update);

}  // namespace tarvo
