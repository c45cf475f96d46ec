/*
 * Turns paths stored in project.db into paths within the project folder and checks that the files
 * they name are regular files lying inside it. Stored names are checked as text first, so none can
 * step out of the folder. Where links may be involved, the path is resolved and checked again.
 * SegmentFileLookup resolves the canonical recording folder once and opens a descriptor to it. Its
 * lookups of "recording/{name}" then read the entry without following links, and fall back to
 * regular_file_inside for links and deeper paths.
 */
#include "project/project_paths.hpp"

#include "model/unicode.hpp"
#include "project/missing_recording_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace tarvo {

namespace fs = std::filesystem;

// Both separators and NUL are refused, so a name such as "a\\b" counts as no plain name here,
// whatever the system.
bool is_plain_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return std::none_of(name.begin(), name.end(), [](char c) { return c == '/' || c == '\\' || c == '\0'; });
}

// Compares whole components, so "/p/recordingX" is not inside "/p/recording". Nothing is
// normalised, so callers pass canonical paths. A folder with no components contains every path.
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

namespace {

// Relative, and never stepping up: not empty, no leading "/", no ".." component. Checked on
// the text: a snapshot asks this of every segment.
bool is_plain_relative_path(std::string_view file_path) {
    if (file_path.empty() || file_path.front() == '/') return false;
    std::size_t start = 0;
    // The "<=" gives a trailing "/" one last empty part. For "a/../b" the parts are "a" (end 1),
    // then ".." (start 2, end 4), and the path is refused.
    while (start <= file_path.size()) {
        std::size_t end = file_path.find('/', start);
        if (end == std::string_view::npos) end = file_path.size();
        if (file_path.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

constexpr std::string_view kRecordingPrefix = "recording/";

}  // namespace

// Only the last name is kept, and only when it sits in a folder named "exports". For example,
// "/old/place/exports/clip.mp4" becomes root_dir/exports/clip.mp4 wherever the project used to be.
std::optional<fs::path> output_file_in_project(const fs::path& root_dir, std::string_view output_path) {
    const fs::path stored(output_path);
    const std::string name = stored.filename().string();
    // The name comes from project.db, which may have been handed over by anyone.
    if (stored.parent_path().filename() != "exports" || !is_plain_file_name(name)) return std::nullopt;
    return root_dir / "exports" / name;
}

std::optional<fs::path> segment_file_path(const fs::path& root_dir, std::string_view file_path) {
    // A text check only: links under root_dir are not resolved here.
    if (!is_plain_relative_path(file_path)) return std::nullopt;
    return root_dir / fs::path(file_path);
}

std::optional<std::uintmax_t> regular_file_inside(const fs::path& file, const fs::path& canonical_folder) {
    // An empty folder would contain every path in path_lies_inside, so it admits nothing.
    if (canonical_folder.empty()) return std::nullopt;
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0) return std::nullopt;
    // A regular file (by lstat) whose parent is the folder itself, as text, is taken as it is,
    // without resolving anything.
    if (S_ISREG(info.st_mode) && file.parent_path() == canonical_folder) {
        return static_cast<std::uintmax_t>(info.st_size);
    }
    // Directories, FIFOs and the like are refused without resolving.
    if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) return std::nullopt;
    // A link, or a path through further folders: where it really leads decides.
    std::error_code ec;
    const fs::path real = fs::canonical(file, ec);
    if (ec || !path_lies_inside(real, canonical_folder)) return std::nullopt;
    // stat follows any link left, so the size is that of the file actually reached.
    if (::stat(real.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return static_cast<std::uintmax_t>(info.st_size);
}

fs::path recording_folder(const fs::path& root_dir) { return root_dir / "recording"; }

std::string full_recording_file_name(std::string_view project_name) {
    // For example, "Trip" gives "Trip — Full Recording.mp4".
    return std::string(project_name) + " \u2014 Full Recording.mp4";
}

std::optional<fs::path> canonical_recording_folder(const fs::path& root_dir) {
    std::error_code ec;
    const fs::path root = fs::canonical(root_dir, ec);
    if (ec) return std::nullopt;
    fs::path recording = fs::canonical(recording_folder(root), ec);
    // A "recording" that is a link leading out of the project folder yields none.
    if (ec || !path_lies_inside(recording, root)) return std::nullopt;
    return recording;
}

std::optional<AppError> missing_recording_folder(const fs::path& root_dir, std::string_view outcome) {
    struct stat info {};
    // Only a reachable project folder can report its recording folder missing; any other stat
    // failure reports nothing.
    if (::stat(root_dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
    const fs::path folder = recording_folder(root_dir);
    std::string what;
    if (::stat(folder.c_str(), &info) != 0) {
        if (errno != ENOENT) return std::nullopt;
        what = "The folder " + utf8_lossy(folder.string()) + " is missing (it was moved or deleted)";
    } else if (!S_ISDIR(info.st_mode)) {
        what = utf8_lossy(folder.string()) + " is not a folder";
    } else {
        return std::nullopt;
    }
    return AppError::validation(what + ", so " + std::string(outcome) +
                                ". The rest of the project is kept. Put the project's recording folder back in its "
                                "place, then open the project again.");
}

bool is_existing_file(const fs::path& path) {
    std::error_code ec;
    fs::file_status status = fs::status(path, ec);
    return !ec && fs::exists(status) && !fs::is_directory(status);
}

SegmentFileLookup::SegmentFileLookup(const fs::path& root_dir)
    : root_dir_(root_dir), recording_(canonical_recording_folder(root_dir)) {
    // The O_PATH descriptor stays tied to the folder found here, for every later lookup by this
    // object.
    if (recording_) recording_fd_ = ::open(recording_->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

SegmentFileLookup::~SegmentFileLookup() {
    if (recording_fd_ >= 0) ::close(recording_fd_);
}

namespace {

// The name of a stored "recording/{name}" whose name is one plain component; none otherwise.
std::optional<std::string> name_in_recording_folder(std::string_view file_path) {
    // For example, "recording/clip.ts" gives "clip.ts", while "recording/a/clip.ts" and
    // "recording/" give none.
    if (!file_path.starts_with(kRecordingPrefix)) return std::nullopt;
    std::string name(file_path.substr(kRecordingPrefix.size()));
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return std::nullopt;
    return name;
}

}  // namespace

std::optional<fs::path> SegmentFileLookup::plain_recording_file(std::string_view file_path) const {
    if (!recording_ || recording_fd_ < 0 || file_path.find('\0') != std::string_view::npos) return std::nullopt;
    const std::optional<std::string> name = name_in_recording_folder(file_path);
    if (!name) return std::nullopt;
    struct stat info {};
    // AT_SYMLINK_NOFOLLOW: a link directly in the folder is refused, not followed.
    if (::fstatat(recording_fd_, name->c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    return *recording_ / *name;
}

std::optional<std::uintmax_t> SegmentFileLookup::regular_file_size(std::string_view file_path) const {
    if (!recording_) return std::nullopt;
    // A stored path with a NUL in it names no file (the system would read it cut short).
    if (file_path.find('\0') != std::string_view::npos) return std::nullopt;
    if (!is_plain_relative_path(file_path)) return std::nullopt;
    const std::optional<std::string> name = name_in_recording_folder(file_path);
    // Only "recording/{name}" takes this short way; deeper paths such as "recording/sub/x" go
    // straight to regular_file_inside.
    if (recording_fd_ >= 0 && name) {
        // A plain file directly in the (canonical) recording folder is inside it as it is;
        // a link or anything unusual takes the resolving way below.
        struct stat info {};
        if (::fstatat(recording_fd_, name->c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISREG(info.st_mode)) return static_cast<std::uintmax_t>(info.st_size);
            if (!S_ISLNK(info.st_mode)) return std::nullopt;
        } else if (errno == ENOENT || errno == ENOTDIR) {
            return std::nullopt;
        }
    }
    return regular_file_inside(root_dir_ / fs::path(file_path), *recording_);
}

}  // namespace tarvo
