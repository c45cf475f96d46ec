// Path rules of a project folder: what lies inside it, and where a segment's stored file
// path leads.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tarvo {

// True when `path` is `folder` itself or lies below it, compared component by component
// (so "/p/rec" is not inside "/p/re"). Both paths should already be canonical: nothing is
// resolved here.
bool path_lies_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

// The file of a segment whose stored `filePath` is relative to the project folder. A stored
// path that is absolute or steps up with ".." is refused (none): project.db may come from
// anywhere, and its rows must not make us measure or serve files outside the project.
std::optional<std::filesystem::path> segment_file_path(const std::filesystem::path& root_dir,
                                                       std::string_view file_path);

// True when `path` names an existing file that is not a folder; any lookup error is false.
bool is_existing_file(const std::filesystem::path& path);

}  // namespace tarvo
