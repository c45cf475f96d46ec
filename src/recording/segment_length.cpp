#include "recording/segment_length.hpp"

#include "model/unicode.hpp"
#include "recording/hls_playlist.hpp"
#include "tools/child_process.hpp"
#include "tools/run_tool.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>

// g++ 12 mistakes Asio's recycling frame allocator (aligned_alloc, then its own free) for a
// mismatched new/delete pair in the ramp of the coroutine below.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarvo {

namespace {

// FFprobe reads one small segment in well under a second; one that hangs must not stall the
// indexing of everything after it, so it is given up after this long and the playlist's
// duration is used.
constexpr std::chrono::seconds kProbeTimeLimit{10};

std::optional<double> read_seconds(std::string_view text) {
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

struct StreamSpan {
    double start = std::numeric_limits<double>::infinity();
    double end = -std::numeric_limits<double>::infinity();
};

}  // namespace

std::vector<std::string> segment_packet_probe_arguments(const std::filesystem::path& segment) {
    return {"-v", "error", "-show_entries", "packet=codec_type,stream_index,pts_time,duration_time", "-of", "csv=p=0",
            segment.string()};
}

std::optional<std::int64_t> segment_length_from_packets(std::string_view listing, SegmentEnd end) {
    std::map<std::string_view, StreamSpan> streams;
    for_each_trimmed_line(listing, [&](std::string_view line) {
        std::string_view fields[4];
        std::size_t count = 0, from = 0;
        while (count < 4 && from <= line.size()) {
            std::size_t comma = line.find(',', from);
            if (comma == std::string_view::npos) comma = line.size();
            fields[count++] = line.substr(from, comma - from);
            from = comma + 1;
        }
        if (count < 4 || (fields[0] != "video" && fields[0] != "audio")) return;
        const std::optional<double> pts = read_seconds(fields[2]);
        if (!pts) return;
        const double duration = read_seconds(fields[3]).value_or(0.0);
        StreamSpan& span = streams[fields[1]];
        span.start = std::min(span.start, *pts);
        span.end = std::max(span.end, *pts + std::max(0.0, duration));
    });
    if (streams.empty()) return std::nullopt;

    double start = std::numeric_limits<double>::infinity();
    double earliest_end = std::numeric_limits<double>::infinity();
    double latest_end = -std::numeric_limits<double>::infinity();
    for (const auto& [index, span] : streams) {
        start = std::min(start, span.start);
        earliest_end = std::min(earliest_end, span.end);
        latest_end = std::max(latest_end, span.end);
    }
    const double full = latest_end - start;
    double stop = end == SegmentEnd::EarliestStream ? earliest_end : latest_end;
    // A stream that stops early inside the segment (sound that drops out, say) says nothing
    // about where the next segment begins: the whole span is nearer the truth then.
    if (stop - start < full / 2) stop = latest_end;
    // Both ends are rounded on the stream's own clock, not the difference: one segment's end
    // is the next one's start, so the rows of a run add up to their media within a
    // millisecond however many there are (rounded lengths of 5994.667 and 4010.667 ms would
    // gain a third of a millisecond each, 15 ms in ten minutes).
    return seconds_to_ms(stop) - seconds_to_ms(start);
}

Task<SegmentProbe> probe_segment(SharedToolPaths tools, std::filesystem::path segment, SegmentEnd end) {
    SegmentProbe probe;
    std::optional<std::filesystem::path> ffprobe = locate_tool(*tools, ToolKind::Ffprobe);
    if (!ffprobe) co_return probe;
    ChildCommand command = hidden_command(*ffprobe);
    command.args = segment_packet_probe_arguments(segment);
    auto output = co_await run_tool(std::move(command), std::chrono::milliseconds(kProbeTimeLimit));
    // Not started, or out of time: that says nothing of the file.
    if (!output.ok()) co_return probe;
    probe.kind = SegmentProbe::Kind::Unreadable;
    if (!output->status.success()) co_return probe;
    const std::optional<std::int64_t> ms = segment_length_from_packets(output->stdout_text, end);
    if (!ms) co_return probe;
    probe.kind = SegmentProbe::Kind::Measured;
    probe.duration_ms = *ms;
    co_return probe;
}

}  // namespace tarvo
