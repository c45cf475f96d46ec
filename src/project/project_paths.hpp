// Path rules of a project folder: what lies inside it, and where a segment's stored file
// path leads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo {

// The project's recording folder: "recording" in the project folder. Every reader and writer
// of segments takes it from here; the stored recordingPath is kept as written and never
// followed, since a project folder that was moved or copied still records and plays its own
// segments.
std::filesystem::path recording_folder(const std::filesystem::path& root_dir);

// The room a recording sets aside on its disk, in the project's "temp" folder while it runs.
inline constexpr std::string_view kRecordingReserveFileName = "recording-reserve.bin";

// The full recording's file name in "exports": "{project name} — Full Recording.mp4".
std::string full_recording_file_name(std::string_view project_name);

// True for a name that stands for one file of one folder, whatever project.db says: not
// empty, not "." or "..", and without "/", "\" or NUL.
bool is_plain_file_name(std::string_view name);

// True when `path` is `folder` itself or lies below it, compared component by component
// (so "/p/rec" is not inside "/p/re"). Both paths should already be canonical: nothing is
// resolved here.
bool path_lies_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

// Where a stored output path (an exported clip, the full recording) lies in this project: the
// same name in the project's own "exports", so that a project folder that was moved or copied
// still finds its files. None when the stored path is not a plain file name (is_plain_file_name)
// in a folder named "exports".
std::optional<std::filesystem::path> output_file_in_project(const std::filesystem::path& root_dir,
                                                            std::string_view output_path);

// The file of a segment whose stored `filePath` is relative to the project folder. A stored
// path that is absolute or steps up with ".." is refused (none): project.db may come from
// anywhere, and its rows must not make us measure or serve files outside the project.
std::optional<std::filesystem::path> segment_file_path(const std::filesystem::path& root_dir,
                                                       std::string_view file_path);

// True when `path` names an existing file that is not a folder; any lookup error is false.
bool is_existing_file(const std::filesystem::path& path);

// The size of `file` when it is a regular file that lies inside `canonical_folder` once links
// are followed; none for anything else (missing, a folder, a link that leads out of the
// folder; always none for an empty folder path). Segment names come from the playlist and
// from project.db, so a link named like a segment must not make us probe, count or serve a
// file elsewhere. A plain file directly in the folder costs one lstat; only links and deeper
// paths are resolved.
std::optional<std::uintmax_t> regular_file_inside(const std::filesystem::path& file,
                                                  const std::filesystem::path& canonical_folder);

// The project's recording folder ("recording" in `root_dir`) in canonical form, or none when it
// cannot be resolved or resolves outside the project folder.
std::optional<std::filesystem::path> canonical_recording_folder(const std::filesystem::path& root_dir);

// The segment files of one project, looked up by their stored `filePath` with the rules of
// segment_file_path and regular_file_inside. The recording folder is resolved and opened once,
// and a plain file directly in it is looked up relative to that descriptor: a pass over
// thousands of segments neither walks the project's path nor resolves the folder each time.
class SegmentFileLookup {
public:
    explicit SegmentFileLookup(const std::filesystem::path& root_dir);
    ~SegmentFileLookup();
    SegmentFileLookup(const SegmentFileLookup&) = delete;
    SegmentFileLookup& operator=(const SegmentFileLookup&) = delete;

    // As regular_file_inside for the segment's file and the recording folder.
    std::optional<std::uintmax_t> regular_file_size(std::string_view file_path) const;

    // The canonical path of the segment's file when it is a plain file (no link) directly in
    // the recording folder, found without resolving anything; none for anything else, which
    // the caller resolves its own way.
    std::optional<std::filesystem::path> plain_recording_file(std::string_view file_path) const;

private:
    std::filesystem::path root_dir_;
    std::optional<std::filesystem::path> recording_;  // canonical; none: no file counts
    int recording_fd_ = -1;  // when the folder could not be opened, lookups use full paths
};

}  // namespace tarvo
