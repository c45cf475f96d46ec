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
#include "runtime/signal.hpp"
#include "tools/child_process.hpp"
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
    // The end of its pictures: for the segment before such a last one when that one holds
    // pictures only. Its sound ended with the stream, inside it, so only the pictures go on
    // into the next segment, and the next segment starts where they end.
    VideoStream,
};

// Seconds to whole milliseconds, rounded half away from zero and saturated to the 64-bit
// range (NaN gives 0).
std::int64_t seconds_to_ms(double seconds);

// FFprobe's arguments that list every packet of `segment` as "codec_type,stream_index,pts_time,duration_time",
// and FFprobe's error, when it ends on one, as "code,text".
std::vector<std::string> segment_packet_probe_arguments(const std::filesystem::path& segment);

// The error code FFprobe printed in that listing (a negative number), if any.
std::optional<long> probe_error_code(std::string_view listing);

// True when the listing holds pictures and no sound.
bool listing_holds_video_only(std::string_view listing);

// What a run of that probe that did not give a length tells of the file: damaged only on
// FFprobe's own verdict on the data (an error it gives for the bytes it read, or a clean
// exit with no usable packet); missing on its "no such file"; otherwise (a kill by a signal,
// too little memory, a read error, an exit without an error code) nothing.
SegmentProbe::Kind probe_verdict(const ExitStatus& status, std::string_view listing);

// The segment's length in whole milliseconds from that listing: its end less its start,
// each rounded to the millisecond on the stream's clock. Only audio and video packets count;
// a packet without a time stamp is passed over, one without a duration ends where it starts.
// None when no packet has a time stamp.
std::optional<std::int64_t> segment_length_from_packets(std::string_view listing, SegmentEnd end);

// What FFprobe says of the segment (within the indexer's time limit): its length, that it
// read it and found it damaged, that it is gone, or nothing (FFprobe missing, not startable,
// out of time, canceled, or ended for a reason of its own on every one of a few runs), which
// says nothing of the file.
Task<SegmentProbe> probe_segment(SharedToolPaths tools, std::filesystem::path segment, SegmentEnd end,
                                 std::optional<Signal> cancel = {});

}  // namespace tarvo
