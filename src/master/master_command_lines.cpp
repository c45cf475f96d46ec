#include "master/master_command_lines.hpp"

#include "model/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace tarvo {

std::string master_scale_filter(FrameSize frame) {
    return fmt::format("scale={}:{}:force_original_aspect_ratio=decrease,pad={}:{}:(ow-iw)/2:(oh-ih)/2,format=yuv420p",
                       frame.width, frame.height, frame.width, frame.height);
}

std::vector<std::string> master_ffmpeg_arguments(const std::filesystem::path& manifest,
                                                 const std::filesystem::path& output, bool stream_copy,
                                                 std::optional<FrameSize> frame) {
    std::vector<std::string> args = {"-hide_banner", "-y",     "-fflags", "+genpts",  "-f",     "concat", "-safe",
                                     "0",            "-i",     manifest.string(),    "-map",   "0:v:0?", "-map",
                                     "0:a:0?"};
    if (stream_copy) {
        args.insert(args.end(), {"-c", "copy", "-avoid_negative_ts", "make_zero"});
    } else {
        args.insert(args.end(), {"-vf", master_scale_filter(frame.value_or(kDefaultMasterFrame)), "-c:v", "libx264",
                                 "-preset", "medium", "-crf", "20", "-c:a", "aac", "-b:a", "192k", "-ar", "48000"});
    }
    // The build hands FFmpeg the empty file it created for it. Opened with truncation, an empty
    // file is marked on ext4 to be written out whole when it is closed: FFmpeg's exit would then
    // wait for hundreds of MB to be submitted, and the build's next database commit for all of
    // it to reach the disk, which a plain join never waits for.
    args.insert(args.end(),
                {"-movflags", "+faststart", "-progress", "pipe:1", "-nostats", "-truncate", "0", output.string()});
    return args;
}

std::vector<std::string> frame_size_probe_arguments(const std::filesystem::path& segment) {
    return {"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height", "-of", "csv=p=0:s=x",
            segment.string()};
}

std::optional<std::int64_t> parse_decimal_i64(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    // Parse with the sign so that the most negative value still fits.
    std::string signed_text = negative ? "-" + std::string(digits) : std::string(digits);
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
    if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
    return value;
}

namespace {

std::int64_t usable_side(std::int64_t side) {
    side = std::max<std::int64_t>(side, 2);
    return side - side % 2;
}

}  // namespace

FrameSize parse_probed_frame_size(std::string_view text) {
    text = trim_white_space(text);
    std::vector<std::int64_t> numbers;
    std::size_t start = 0;
    while (numbers.size() < 2) {
        const std::size_t x = text.find('x', start);
        const std::string_view piece = text.substr(start, x == std::string_view::npos ? std::string_view::npos : x - start);
        if (auto value = parse_decimal_i64(piece)) numbers.push_back(*value);
        if (x == std::string_view::npos) break;
        start = x + 1;
    }
    FrameSize frame = kDefaultMasterFrame;
    if (!numbers.empty()) frame.width = numbers[0];
    if (numbers.size() > 1) frame.height = numbers[1];
    return FrameSize{usable_side(frame.width), usable_side(frame.height)};
}

}  // namespace tarvo
