// One FFmpeg run of a clip export: the child started hidden with piped output, its
// "-progress pipe:1" lines turned into "export-progress" events, its diagnostics gathered
// for the failure text, and its exit raced against the export's cancellation signal.
#pragma once

#include "lib/app_handle.hpp"
#include "model/app_error.hpp"
#include "model/statuses.hpp"
#include "runtime/signal.hpp"
#include "tools/child_process.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

namespace export_events {
inline constexpr std::string_view kProgress = "export-progress";
inline constexpr std::string_view kCompleted = "export-completed";
inline constexpr std::string_view kFailed = "export-failed";
}  // namespace export_events

// Sends "export-progress" with an ExportProgress of these values; Other with the
// framework's text when it cannot be sent.
Status emit_export_progress(const AppHandle& app, std::string_view export_id, std::string_view clip_id,
                            std::string_view status, double progress, std::optional<std::string> output_path,
                            std::optional<std::string> error);

// The microseconds of a progress line "out_time_us=<signed decimal>", or none for any other
// line or a value that is empty, not a plain integer or out of range.
std::optional<std::int64_t> parse_out_time_us(std::string_view line);

// The fraction done for `out_time_us` of `media_duration_ms`, kept within 0 to 0.99 (only a
// validated export reports 1); 0 when it cannot be computed.
double progress_fraction(std::int64_t out_time_us, std::int64_t media_duration_ms);

// Emits one "exporting" event per accepted progress line until the end of the stream. A
// read error, a line that is not UTF-8 or a failed emit ends it with that error.
Task<Status> read_export_progress(PipeReader pipe, std::string export_id, std::string clip_id,
                                  std::int64_t media_duration_ms, AppHandle app);

// Runs FFmpeg with `args` to its end or until `cancel` fires. Success when it exits with 0;
// Canceled when the signal ended it; Io when it cannot be started or waited for; otherwise
// Process with FFmpeg's last diagnostic line (URLs redacted) or "FFmpeg export failed".
// Returns only once the progress reader has finished too, so no progress event of this run
// can follow what the job reports next. Validation "Source segment {} could not be read"
// (named relative to the project folder `root_dir`) when the concat demuxer could not open
// an entry, whatever the exit code: the output then lacks the rest of the clip.
Task<Status> run_export_ffmpeg(std::filesystem::path ffmpeg, std::vector<std::string> args, std::string export_id,
                               std::string clip_id, std::int64_t media_duration_ms, AppHandle app, Signal cancel,
                               std::filesystem::path root_dir = {});

}  // namespace tarvo
