// The FFmpeg command lines of a full-recording build and the reading of the frame-size
// probe's answer: plain values, no processes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

struct FrameSize {
    std::int64_t width = 0;
    std::int64_t height = 0;

    bool operator==(const FrameSize&) const = default;
};

// The frame of a re-encode that was given no size.
inline constexpr FrameSize kDefaultMasterFrame{1920, 1080};

// Scales the picture to fit the frame with its aspect ratio kept, pads it centred to exactly
// that size and converts it to 4:2:0.
std::string master_scale_filter(FrameSize frame);

// The arguments after the program: stream copy (26 items) or re-encode to H.264/AAC at
// `frame` (36 items; 1920 x 1080 without a frame), reading the concat manifest and writing
// `output` with progress blocks on standard output. `output` must be an empty file or none:
// FFmpeg writes into it without truncating it.
std::vector<std::string> master_ffmpeg_arguments(const std::filesystem::path& manifest,
                                                 const std::filesystem::path& output, bool stream_copy,
                                                 std::optional<FrameSize> frame);

// The arguments of the probe that asks FFprobe for the first video stream's size.
std::vector<std::string> frame_size_probe_arguments(const std::filesystem::path& segment);

// Reads "{width}x{height}" as FFprobe prints it. Pieces between the "x"s that are not
// decimal integers are skipped; a missing width is 1920, a missing height 1080. Each side is
// raised to at least 2 and then rounded down to an even number, because libx264 refuses odd
// frame sizes.
FrameSize parse_probed_frame_size(std::string_view text);

// An optional "+" or "-" followed by decimal digits only, within the signed 64-bit range.
std::optional<std::int64_t> parse_decimal_i64(std::string_view text);

}  // namespace tarvo
