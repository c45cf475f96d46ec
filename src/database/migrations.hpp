// The layout of "project.db" and the steps that bring a file to the current version.
//
// The version is SQLite's user_version: 0 for a new file, then 1, 2, 3, 4 and 5 (current).
// Files move only forward; no step removes a table or a column. Beside the steps, a table made
// when first needed (database/unreadable_segment_files.hpp) may be there at any version.
#pragma once

#include "model/app_error.hpp"

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace tarvo {

inline constexpr std::int64_t kCurrentSchemaVersion = 6;

// The compact JSON of the default clip editor state, also the column default of
// clips.editor_state_json.
inline constexpr std::string_view kDefaultEditorStateJson =
    R"({"canvasPreset":"source","cropX":0.5,"cropY":0.5,"zoom":1.0,"rotation":0,"volume":1.0,"muted":false,"textLayers":[]})";

// The statements that take a file from `target_version - 1` to `target_version` (1 to 4);
// the last statement of each sets user_version.
std::string_view migration_batch(std::int64_t target_version);

// Brings the file to version 4, creating the tables in a new file. A version outside
// 0 to 4 is refused with "Unsupported project database version {}" before anything is
// written. Each version's step commits as a whole or not at all, so a failed step
// leaves the file at the version before it.
Status migrate(const std::filesystem::path& database_path);

// Whether an existing file already holds a project: a `projects` table with a row. It only
// reads, so that a file that is not a project (an empty file, another program's database) is
// refused before `migrate` writes a schema into it. A file that is not an SQLite database at
// all fails with the engine's Database error.
Result<bool> holds_project(const std::filesystem::path& database_path);

}  // namespace tarvo
