#include "export/concat_manifest.hpp"

#include "export/export_command.hpp"
#include "model/unicode.hpp"
#include "project/project_paths.hpp"

#include <fmt/format.h>

#include <system_error>

namespace tarvo {

namespace fs = std::filesystem;

std::string ffmpeg_single_quoted(std::string_view text) {
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted.push_back('\'');
    for (char c : text) {
        if (c == '\'') quoted += "'\\''";
        else quoted.push_back(c);
    }
    quoted.push_back('\'');
    return quoted;
}

Result<std::string> write_concat_list(const fs::path& project_dir, const std::vector<Segment>& segments) {
    std::error_code ec;
    const fs::path root = fs::canonical(project_dir, ec);
    if (ec) return AppError::io(ec);

    // Segments are nearly always plain files in the recording folder: those are found there,
    // the folder resolved once, instead of resolving each path from the root (a full
    // recording lists thousands).
    const SegmentFileLookup lookup(project_dir);
    std::string text(kConcatManifestHeader);
    for (const Segment& segment : segments) {
        fs::path file;
        if (std::optional<fs::path> plain = lookup.plain_recording_file(segment.file_path)) {
            file = std::move(*plain);
        } else {
            file = fs::canonical(project_dir / segment.file_path, ec);
            if (ec) return AppError::io(ec);
        }
        if (!path_lies_inside(file, root)) return AppError::invalid_path(file.string());
        // A line break would end the entry early and let the rest of the name be read as a
        // directive of its own.
        if (file.native().find_first_of("\r\n") != std::string::npos) {
            return AppError::validation("A segment path holds a line break and cannot be listed for FFmpeg");
        }
        text += "file ";
        text += ffmpeg_single_quoted(utf8_lossy(file.native()));
        text.push_back('\n');
        // Left to itself the demuxer places the next file after this one's whole container
        // span, which runs past the next segment's start by the audio that leads each segment's
        // first picture: a hole at every join, and a join longer than the timeline. The stored
        // length is the timeline's own.
        text += fmt::format("duration {}\n", ffmpeg_seconds(segment.duration_ms));
    }
    return text;
}

}  // namespace tarvo
