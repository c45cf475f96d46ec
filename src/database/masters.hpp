// The project's full recording in "project.db": at most one row per project, replaced
// by every new build.
#pragma once

#include "database/sqlite.hpp"
#include "model/app_error.hpp"
#include "model/records.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo {

// The full-recording row of the file, if there is one.
Result<std::optional<MasterRecording>> load_recording_master(const std::filesystem::path& database_path);
// Creates the project's row or replaces every column of it but the project id and the
// creation time of the project's first full recording.
Status upsert_recording_master(const std::filesystem::path& database_path, const MasterRecording& master);
// The same on an open connection (inside a caller's transaction, say).
Status upsert_recording_master(sqlite::Connection& connection, const MasterRecording& master);
// Sets status, progress (kept within 0 to 1), error and update time; the route only when
// given; the completion time when `mark_completed` and cleared otherwise. A row replaced
// by a newer build (another id) is left alone, which is no error.
Status update_master_progress(const std::filesystem::path& database_path, std::string_view master_id,
                              std::string_view status, double progress, std::optional<std::string> encoding_path,
                              std::optional<std::string> error, bool mark_completed);
// Cancels a full recording left queued or finalizing by a program that did not exit cleanly.
Status recover_interrupted_master(const std::filesystem::path& database_path);

}  // namespace tarvo
