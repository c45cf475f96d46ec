// What must be the same in every segment for a stream copy to join them into one file that
// plays correctly: the codec of the first video and the first audio stream, the frame size,
// and the audio's sample rate and channels. The values come from the segments' own MPEG-TS
// headers (program tables, the H.264 sequence parameter set, the AAC ADTS header), which
// is fast enough to check every segment of a long recording before choosing the route;
// FFmpeg's concat demuxer joins segments that differ without a word, and the file then
// plays wrongly after the change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace tarvo {

struct SegmentStreamParameters {
    // MPEG-TS stream types of the first video and first audio stream; 0 when there is none.
    std::uint8_t video_stream_type = 0;
    std::uint8_t audio_stream_type = 0;
    // H.264 only; 0 when unknown (another codec, or no parameter set in the file).
    std::int64_t width = 0;
    std::int64_t height = 0;
    // AAC only; 0 when unknown.
    std::int64_t sample_rate = 0;
    std::int64_t channels = 0;

    bool operator==(const SegmentStreamParameters&) const = default;
};

inline constexpr std::uint8_t kStreamTypeH264 = 0x1B;
inline constexpr std::uint8_t kStreamTypeAacAdts = 0x0F;

// The parameters of an MPEG-TS held in memory (the start of a file is enough); none when no
// program table is found.
std::optional<SegmentStreamParameters> parse_segment_stream_parameters(std::span<const std::uint8_t> ts);

// Reads the file from its start until the parameters are known (or to its end); none when
// it cannot be read or is not an MPEG-TS.
std::optional<SegmentStreamParameters> read_segment_stream_parameters(const std::filesystem::path& file);

// True when every segment could be read and no two disagree: the stream types must be equal,
// and a size, rate or channel count must be equal wherever both segments report one (a short
// last segment may hold no audio frame at all).
bool stream_parameters_agree(const std::vector<std::optional<SegmentStreamParameters>>& segments);

// The H.264 frame size of a sequence parameter set NAL unit (header byte included, emulation
// prevention bytes still in place); none when it cannot be read.
struct H264FrameSize {
    std::int64_t width = 0;
    std::int64_t height = 0;
};
std::optional<H264FrameSize> parse_h264_sps_frame_size(std::span<const std::uint8_t> nal);

}  // namespace tarvo
