// The concat manifest: the small ffconcat text file through which FFmpeg's concat demuxer
// reads a run of HLS segments as one input ("-f concat -safe 0 -i <manifest>"). Used by the
// clip export for the segments of one clip and by the full recording for all of them.
#pragma once

#include "model/app_error.hpp"
#include "model/records.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

inline constexpr std::string_view kConcatManifestHeader = "ffconcat version 1.0\n";

// The manifest's whole text: the header line, then per segment in the order given
// (duplicates kept) a line "file '{path}'\n" and a line "duration {seconds}\n" with the
// segment's stored duration (three decimals), so that FFmpeg lays the files end to end on
// the project's timeline. Each path is the project folder joined with the
// segment's filePath, made canonical, as UTF-8 (U+FFFD for invalid bytes), with every "'"
// written as '\'' . Writes nothing.
//
// Fails with Io when the project folder or a segment file cannot be made canonical (a
// missing file, say); with InvalidPath and the canonical path when a segment resolves
// outside the project folder (through "..", an absolute path or a link); and with
// Validation when a path holds a line break, which the line-based format cannot carry.
Result<std::string> write_concat_list(const std::filesystem::path& project_dir, const std::vector<Segment>& segments);

// A text as one single-quoted value of FFmpeg's own quoting (ffconcat lines, filter option
// values seen by a single parser): the text between quotes, each "'" written as '\'' .
std::string ffmpeg_single_quoted(std::string_view text);

}  // namespace tarvo
