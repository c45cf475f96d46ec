// The clip export job: one task per export that writes its temporary files, runs FFmpeg
// (stream copy when the clip allows it, else a re-encode, and a re-encode after a failed
// copy), validates the MP4 with FFprobe and reports the outcome in the exports row, the
// export events and "logs/export.log".
#pragma once

#include "export/export_jobs.hpp"
#include "lib/app_handle.hpp"
#include "model/records.hpp"
#include "project/active_project.hpp"
#include "runtime/signal.hpp"
#include "tools/tool_paths.hpp"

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
    // The verified full recording, when it serves the clip instead of the segments.
    std::optional<std::filesystem::path> full_recording;
    Signal cancel;
    SharedToolPaths tool_paths;
};

// "temp/concat-{export id}.txt" and "temp/text-{export id}-{index}.txt" of the project.
std::filesystem::path export_manifest_path(const ActiveProject& project, std::string_view export_id);
std::filesystem::path export_text_layer_path(const ActiveProject& project, std::string_view export_id,
                                             std::size_t index);

// Runs the export to its end; every outcome is reported through the row, the events and
// the log, never returned. The signal is heeded only while FFmpeg runs.
Task<void> run_export_job(ExportJobInputs inputs);

}  // namespace tarvo
