// Clip exports in "project.db". An export row is only ever read back through its
// clip (latest_export_for_clip).
#pragma once

#include "model/app_error.hpp"
#include "model/file_identity.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

// Records a queued export ("mp4-default", progress 0) of the clip at its edit revision, and
// with it the empty file `reserved` that holds the output's name (export_folder_files).
// The path is stored as UTF-8, with U+FFFD for bytes that are not.
Status insert_export(const std::filesystem::path& database_path, std::string_view export_id,
                     std::string_view clip_id, std::int64_t clip_edit_revision,
                     const std::filesystem::path& output_path,
                     const std::optional<StoredFileIdentity>& reserved = std::nullopt);
// Sets status, progress (kept within 0 to 1) and error; the completion time is set
// when `mark_completed` and cleared otherwise. A missing row is no error.
Status update_export_progress(const std::filesystem::path& database_path, std::string_view export_id,
                              std::string_view status, double progress, std::optional<std::string> error,
                              bool mark_completed);
// The output paths of every export of the project, as stored.
Result<std::vector<std::string>> export_output_paths(const std::filesystem::path& database_path);

// An export's status and output path, as stored.
struct ExportOutput {
    std::string status;
    std::string output_path;
};
// Every export of the project.
Result<std::vector<ExportOutput>> export_outputs(const std::filesystem::path& database_path);

// Fails every export left queued or exporting by a program that did not exit cleanly.
Status recover_interrupted_exports(const std::filesystem::path& database_path);
// The same, sparing the exports whose job is still running in this process.
Status recover_interrupted_exports_except(const std::filesystem::path& database_path,
                                          const std::vector<std::string>& running_export_ids);

}  // namespace tarvo
