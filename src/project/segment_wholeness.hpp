// Whether a segment file is whole. A disk that fills up during a recording leaves segment
// files that FFmpeg could not finish: empty, or cut off at a block boundary in the middle of
// an MPEG-TS packet, or holding bytes that no reader makes sense of. Such a file is kept
// and listed, but it must not pass for a segment with a length it does not hold.
#pragma once

#include <cstdint>
#include <optional>

namespace tarvo {

// FFmpeg's MPEG-TS muxer writes whole 188-byte packets only.
inline constexpr std::uintmax_t kTsPacketBytes = 188;

// True when a file of this size can be a whole segment: not empty, whole packets.
bool segment_size_is_whole(std::uintmax_t size_bytes);

// What FFprobe said of a segment.
struct SegmentProbe {
    enum class Kind {
        Measured,    // it read the file and gave its length
        // It read the file and found it damaged: its own verdict on the data, or no packet
        // it could use. Only this marks a segment as not whole.
        Unreadable,
        Missing,     // the file was not there any more
        // It says nothing of the file: FFprobe missing, not started, out of time, killed by
        // a signal, or ended by a failure of its own (out of memory, a read error).
        Unavailable
    };
    Kind kind = Kind::Unavailable;
    std::int64_t duration_ms = 0;  // Measured only
    bool video_only = false;       // Measured only: it holds pictures and no sound
};

struct SegmentVerdict {
    bool whole = false;
    // What the row gets: FFprobe's measure of a whole segment when it has one, else the
    // playlist's length (for a segment that is not whole: the stretch of the timeline it
    // was meant to cover), at least 1 ms.
    std::int64_t duration_ms = 1;
};

// A new segment's verdict from its size, FFprobe's answer and the playlist's length for it.
SegmentVerdict judge_segment(std::uintmax_t size_bytes, const SegmentProbe& probe, std::int64_t playlist_ms);

}  // namespace tarvo
