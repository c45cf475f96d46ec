// The clip export job: one task per export that writes its temporary files, runs FFmpeg
// (stream copy when the clip allows it, else a re-encode, and a re-encode after a failed
// copy), validates the MP4 with FFprobe and reports the outcome in the exports row, the
// export events and "logs/export.log".
#pragma once

#include "export/export_jobs.hpp"
#include "lib/app_handle.hpp"
#include "model/app_error.hpp"
#include "model/file_identity.hpp"
#include "model/full_recording_contents.hpp"
#include "model/records.hpp"
#include "project/active_project.hpp"
#include "runtime/signal.hpp"
#include "runtime/source_turns.hpp"
#include "tools/tool_paths.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarvo {

struct ExportJobInputs {
    AppHandle app;
    ActiveProject project;
    Clip clip;
    // The clip's complete segments that overlap it, in timeline order.
    std::vector<Segment> selected_segments;
    // Every segment of the project, as list_segments orders them.
    std::vector<Segment> project_segments;
    std::string export_id;
    std::filesystem::path output_path;
    // The verified full recording, when it serves the clip instead of the segments, and the
    // segments it holds.
    std::optional<std::filesystem::path> full_recording;
    FullRecordingContents full_recording_contents;
    Signal cancel;
    SharedToolPaths tool_paths;
    // The export's turn on the project's segments, held until the job ends.
    SourceTurn turn;
    // The empty file that reserves the output's name, as start_export created it: the output
    // replaces that file and no other.
    std::optional<StoredFileIdentity> reserved = std::nullopt;
};

// "exports/.export-{export id}.partial.mp4": FFmpeg's output until it has validated and is
// renamed to the output path; beside it, since "exports" may be on a disk of its own. The
// output path meanwhile holds the empty file that reserves its name. The job creates the
// partial file itself and records it (export_folder_files) before FFmpeg writes into it.
std::filesystem::path export_partial_path(const ActiveProject& project, std::string_view export_id);

// "temp/concat-{export id}.txt" and "temp/text-{export id}-{index}.txt" of the project.
std::filesystem::path export_manifest_path(const ActiveProject& project, std::string_view export_id);
std::filesystem::path export_text_layer_path(const ActiveProject& project, std::string_view export_id,
                                             std::size_t index);

// How much shorter than its recorded media a validated clip may come out: a stream copy
// starts on a key frame and runs longer if anything, a re-encode stops within a frame or two
// of its length.
inline constexpr std::int64_t kClipShortfallToleranceMs = 70;

// Validation "The exported clip is shorter than its recorded media (...)" when a file of
// `output_seconds` falls short of `media_duration_ms` by more than the tolerance.
Status judge_clip_length(double output_seconds, std::int64_t media_duration_ms);

// Runs the export to its end; every outcome is reported through the row, the events and
// the log, never returned. The signal is heeded only while FFmpeg runs.
Task<void> run_export_job(ExportJobInputs inputs);

}  // namespace tarvo
