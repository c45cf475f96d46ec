// How long a recorded segment plays: the time from its start to the start of the segment
// that follows it, read from the segment alone.
//
// A segment cut at a video key frame carries audio that begins before its first picture, so
// the span from its earliest packet to its latest end (FFprobe's container duration) runs
// past the next segment's start by that lead. Each stream of a segment ends exactly where
// the next segment's packets of that stream begin, so the earliest end among its streams,
// less its earliest start, is the distance to the next segment's start. That is the length
// the live preview plays and the length every join is given, so the timeline, the preview,
// the clips and the full recording share one time base.
#pragma once

#include "project/segment_wholeness.hpp"
#include "runtime/runtime.hpp"
#include "tools/tool_paths.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

enum class SegmentEnd {
    // The earliest end among the streams: where the next segment of the same run begins.
    EarliestStream,
    // The latest end: for the last segment before the segmenter stopped (a reconnect or the
    // end of the recording), whose streams need not end together and which nothing follows.
    LatestStream,
};

// FFprobe's arguments that list every packet of `segment` as "codec_type,stream_index,pts_time,duration_time".
std::vector<std::string> segment_packet_probe_arguments(const std::filesystem::path& segment);

// The segment's length in whole milliseconds from that listing: its end less its start,
// each rounded to the millisecond on the stream's clock. Only audio and video packets count;
// a packet without a time stamp is passed over, one without a duration ends where it starts.
// None when no packet has a time stamp.
std::optional<std::int64_t> segment_length_from_packets(std::string_view listing, SegmentEnd end);

// What FFprobe says of the segment (within the indexer's time limit): its length, that it
// ran and could not read it (an error, or no usable packet), or nothing (FFprobe missing,
// not startable or out of time), which says nothing of the file.
Task<SegmentProbe> probe_segment(SharedToolPaths tools, std::filesystem::path segment, SegmentEnd end);


}  // namespace tarvo
