// The FFmpeg video filter chain of a clip's editor state: rotation, canvas preset with crop
// and zoom, and the text layers drawn from text files. Volume and muting are audio
// arguments of the command line instead.
#pragma once

#include "model/records.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

// A path as a single-quoted option value inside a filter chain. The chain is unquoted
// twice (once as a filter's argument text, once as that filter's option list), so the path
// is escaped for the option list first ("\" "'" ":" each get a "\") and the result is then
// quoted for the chain, each "'" written as '\'' .
std::string filter_path_value(const std::filesystem::path& path);

// The chain for the clip's editor state, or none when it changes nothing in the picture.
// Parts in order: rotation ("transpose=clock", "hflip,vflip", "transpose=cclock"), the
// canvas (a fixed preset always; "source" only with a zoom or a crop away from the centre),
// then one drawtext per text layer while both a layer and its text file remain, each
// reading its text file literally (expansion=none) in `font_file`, shown between its start
// and end in seconds of the clip (shifted by `clip_start_ms`, the filters' time at the clip's
// first frame). Joined with ",". The state is trusted as validated.
std::optional<std::string> build_video_filter(const Clip& clip, const std::vector<std::filesystem::path>& text_files,
                                              const std::filesystem::path& font_file, std::int64_t clip_start_ms = 0);

}  // namespace tarvo
