// Clips in "project.db", read together with what their latest export says.
#pragma once

#include "database/sqlite.hpp"
#include "model/app_error.hpp"
#include "model/records.hpp"

#include <filesystem>
#include <string_view>
#include <vector>

namespace tarvo {

// Inserts the stored fields (the editor state as compact JSON); derived fields are not stored.
Status insert_clip(const std::filesystem::path& database_path, const Clip& clip);
// Stores range, title, notes, update time, editor state and edit revision of the clip
// with this id and project; "Clip was not found" when there is none.
Status update_clip_row(const std::filesystem::path& database_path, const Clip& clip);
// Deletes the clip (its exports go with it) unless an export of it is queued or
// exporting: "Cancel the active export before deleting this clip". The check and the
// delete share one write transaction, so no export can be queued in between.
Status delete_clip_checked(const std::filesystem::path& database_path, std::string_view project_id,
                           std::string_view clip_id);
// One clip of the project with its export fields; "Query returned no rows" when missing.
Result<Clip> load_clip(const std::filesystem::path& database_path, std::string_view project_id,
                       std::string_view clip_id);
// Every clip, oldest first, with their export fields. Age is the order in which the rows were
// added (a new row's rowid is above every other's), never the creation stamps: after the wall
// clock steps back, a newer clip or export carries an older stamp.
Result<std::vector<Clip>> list_clips(const std::filesystem::path& database_path);

// A row of the clip column list as a Clip with empty derived fields. A stored editor
// state that cannot be read gives the default state (the stored text is left alone).
Result<Clip> map_clip_row(const sqlite::Statement& row);
// Fills export status, export path and export stale from the clip's latest export, the one
// queued last.
Status latest_export_for_clip(sqlite::Connection& connection, Clip& clip);
// The same with the look-up prepared once (prepare_latest_export) and reset before each clip.
Result<sqlite::Statement> prepare_latest_export(sqlite::Connection& connection);
Status latest_export_for_clip(sqlite::Statement& prepared, Clip& clip);

}  // namespace tarvo
