#include "project/project_paths.hpp"

#include <sys/stat.h>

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

std::optional<std::uintmax_t> regular_file_inside(const fs::path& file, const fs::path& canonical_folder) {
    if (canonical_folder.empty()) return std::nullopt;
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0) return std::nullopt;
    if (S_ISREG(info.st_mode) && file.parent_path() == canonical_folder) {
        return static_cast<std::uintmax_t>(info.st_size);
    }
    if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) return std::nullopt;
    // A link, or a path through further folders: where it really leads decides.
    std::error_code ec;
    const fs::path real = fs::canonical(file, ec);
    if (ec || !path_lies_inside(real, canonical_folder)) return std::nullopt;
    if (::stat(real.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return static_cast<std::uintmax_t>(info.st_size);
}

std::optional<fs::path> canonical_recording_folder(const fs::path& root_dir) {
    std::error_code ec;
    const fs::path root = fs::canonical(root_dir, ec);
    if (ec) return std::nullopt;
    fs::path recording = fs::canonical(root / "recording", ec);
    if (ec || !path_lies_inside(recording, root)) return std::nullopt;
    return recording;
}

bool is_existing_file(const fs::path& path) {
    std::error_code ec;
    fs::file_status status = fs::status(path, ec);
    return !ec && fs::exists(status) && !fs::is_directory(status);
}

}  // namespace tarvo
