#include "project/project_paths.hpp"

#include <system_error>

namespace tarvo {

namespace fs = std::filesystem;

bool path_lies_inside(const fs::path& path, const fs::path& folder) {
    auto it = path.begin();
    for (const fs::path& part : folder) {
        // A trailing separator shows up as an empty last component; it adds nothing.
        if (part.empty()) continue;
        while (it != path.end() && it->empty()) ++it;
        if (it == path.end() || *it != part) return false;
        ++it;
    }
    return true;
}

std::optional<fs::path> segment_file_path(const fs::path& root_dir, std::string_view file_path) {
    fs::path relative(file_path);
    if (relative.empty() || relative.has_root_path()) return std::nullopt;
    for (const fs::path& part : relative) {
        if (part == "..") return std::nullopt;
    }
    return root_dir / relative;
}

bool is_existing_file(const fs::path& path) {
    std::error_code ec;
    fs::file_status status = fs::status(path, ec);
    return !ec && fs::exists(status) && !fs::is_directory(status);
}

}  // namespace tarvo
