// The project row and its recording sessions in "project.db".
//
// Every operation opens its own connection, works and closes it. A file holds one
// project, so the project updates below need no project filter.
#pragma once

#include "model/app_error.hpp"
#include "model/records.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo {

Status insert_project(const std::filesystem::path& database_path, const Project& project);
// The one project of the file; "Query returned no rows" when there is none.
Result<Project> load_project(const std::filesystem::path& database_path);
// Sets the status and update time and, with `mark_ended`, the end time.
Status set_project_status(const std::filesystem::path& database_path, std::string_view status, bool mark_ended);

// Creates a session in "recording" and marks the project as recording (its start time
// only the first time). Returns the new session id.
Result<std::string> begin_recording_session(const std::filesystem::path& database_path, std::string_view project_id);
Status end_recording_session(const std::filesystem::path& database_path, std::string_view session_id,
                             std::string_view status, std::optional<std::int32_t> exit_code,
                             std::optional<std::string> error_message);
// end_recording_session and set_project_status(status, ended) in one commit: on a far share a
// commit is a few dozen calls, and the two ends of a recording never differ.
Status close_recording(const std::filesystem::path& database_path, std::string_view session_id,
                       std::string_view status, std::optional<std::int32_t> exit_code,
                       std::optional<std::string> error_message);
// Closes every session a crash left running and, when there was one, the project.
// True when at least one session was closed.
Result<bool> recover_interrupted_recording(const std::filesystem::path& database_path);
// The same repair, naming the most recently started of the sessions it closed (none when
// it closed nothing): segments finished just before the crash belong to that session.
Result<std::optional<std::string>> recover_interrupted_recording_sessions(const std::filesystem::path& database_path);

}  // namespace tarvo
