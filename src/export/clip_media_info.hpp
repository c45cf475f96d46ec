// The picture geometry of the media behind a clip, for the editor: width, height, frame
// rate and rotation of the first video stream, as FFprobe reports them, with a fallback
// for every gap in its answer.
#pragma once

#include "export/media_tools.hpp"

#include "model/app_error.hpp"
#include "model/records.hpp"
#include "runtime/runtime.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo {

struct AppState;

// How long the command waits for FFprobe before giving up on it.
inline constexpr std::chrono::seconds kMediaInfoProbeLimit = kMediaProbeLimit;

// The FFprobe arguments for `file` ("-select_streams v:0", JSON output).
std::vector<std::string> media_info_probe_arguments(const std::string& file);

// A real number as the frame-rate text holds it: an optional sign, then decimal digits with
// an optional fraction and exponent, or inf, infinity or nan in any case; nothing else.
std::optional<double> parse_rate_piece(std::string_view text);

// "num/den" to frames per second: the first two pieces that parse, 30 without a numerator,
// a denominator of 1 when absent and at least 0.001 otherwise; kept within 1 to 240 (a NaN
// stays NaN).
double parse_frame_rate(std::string_view text);

// FFprobe's JSON answer to the info; Serialization when it is not JSON, Process "FFprobe
// returned no video stream" when "streams" is missing or empty.
Result<ClipMediaInfo> parse_clip_media_info(std::string_view probe_json);

// The command: the clip's media source, probed.
Task<Result<ClipMediaInfo>> get_clip_media_info(AppState& state, std::string clip_id);

}  // namespace tarvo
