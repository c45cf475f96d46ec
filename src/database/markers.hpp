// Markers and notes in "project.db".
#pragma once

#include "model/app_error.hpp"
#include "model/records.hpp"

#include <filesystem>
#include <string_view>
#include <vector>

namespace tarvo {

Status insert_marker(const std::filesystem::path& database_path, const Marker& marker);
// Stores time, type, text, priority and update time of the marker with this id and
// project; "Marker was not found" when there is none.
Status update_marker_row(const std::filesystem::path& database_path, const Marker& marker);
Status delete_marker_row(const std::filesystem::path& database_path, std::string_view project_id,
                         std::string_view marker_id);
// Every marker by time; markers at the same time in the order they were added (the rows' order,
// not their creation stamps, which a wall clock stepped back would put out of order).
Result<std::vector<Marker>> list_markers(const std::filesystem::path& database_path);

}  // namespace tarvo
