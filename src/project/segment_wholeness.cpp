/*
 * Judges a new segment as whole or not from its file size and FFprobe's answer, and picks the
 * length its row gets.
 */
#include "project/segment_wholeness.hpp"

#include <algorithm>

namespace tarvo {

bool segment_size_is_whole(std::uintmax_t size_bytes) {
    return size_bytes > 0 && size_bytes % kTsPacketBytes == 0;
}

SegmentVerdict judge_segment(std::uintmax_t size_bytes, const SegmentProbe& probe, std::int64_t playlist_ms) {
    SegmentVerdict verdict;
    verdict.duration_ms = std::max<std::int64_t>(1, playlist_ms);
    if (!segment_size_is_whole(size_bytes)) return verdict;
    // Missing or Unavailable keeps a well-sized file whole on the playlist's length: 376 bytes,
    // Unavailable, playlist 4000 gives whole at 4000 ms.
    if (probe.kind == SegmentProbe::Kind::Unreadable) return verdict;
    verdict.whole = true;
    if (probe.kind == SegmentProbe::Kind::Measured) verdict.duration_ms = std::max<std::int64_t>(1, probe.duration_ms);
    return verdict;
}

}  // namespace tarvo
