#include "project/segment_length.hpp"

#include "model/unicode.hpp"
#include "tools/child_process.hpp"
#include "tools/run_tool.hpp"

#include <algorithm>
#include <cerrno>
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

// A run that ended for a reason of its own (a signal, too little memory) is tried this many
// times in all before the segment is taken as unmeasured.
constexpr int kProbeAttempts = 3;

// FFmpeg's error codes that are about the run rather than the data: too little memory or
// too many open files, a read that failed or was cut short, no permission. Every other code
// (invalid data, an early end, a demuxer that read the bytes as something else and gave up)
// is FFprobe's verdict on the file.
bool is_failure_of_the_run(long code) {
    switch (-code) {
        case ENOMEM:
        case EIO:
        case EINTR:
        case EAGAIN:
        case EMFILE:
        case ENFILE:
        case EACCES:
        case EPERM:
        case ETIMEDOUT: return true;
        default: return false;
    }
}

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

std::int64_t seconds_to_ms(double seconds) {
    if (std::isnan(seconds)) return 0;
    const double ms = std::round(seconds * 1000.0);
    // 2^63 is exactly representable; anything at or beyond it saturates.
    constexpr double limit = 9223372036854775808.0;
    if (ms >= limit) return std::numeric_limits<std::int64_t>::max();
    if (ms < -limit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(ms);
}

std::vector<std::string> segment_packet_probe_arguments(const std::filesystem::path& segment) {
    return {"-v", "error", "-show_error", "-show_entries", "packet=codec_type,stream_index,pts_time,duration_time",
            "-of", "csv=p=0", segment.string()};
}

std::optional<long> probe_error_code(std::string_view listing) {
    std::optional<long> code;
    for_each_trimmed_line(listing, [&](std::string_view line) {
        if (code || line.empty() || line.front() != '-') return;
        const std::string_view field = line.substr(0, line.find(','));
        long value = 0;
        const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
        if (ec == std::errc() && end == field.data() + field.size()) code = value;
    });
    return code;
}

namespace {

struct PacketSpans {
    std::map<std::string_view, StreamSpan> streams;  // by stream index
    StreamSpan video;                                // of every video stream together
    bool audio = false;
};

PacketSpans packet_spans(std::string_view listing) {
    PacketSpans spans;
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
        const double packet_end = *pts + std::max(0.0, duration);
        StreamSpan& span = spans.streams[fields[1]];
        span.start = std::min(span.start, *pts);
        span.end = std::max(span.end, packet_end);
        if (fields[0] == "video") {
            spans.video.start = std::min(spans.video.start, *pts);
            spans.video.end = std::max(spans.video.end, packet_end);
        } else {
            spans.audio = true;
        }
    });
    return spans;
}

}  // namespace

std::optional<std::int64_t> segment_length_from_packets(std::string_view listing, SegmentEnd end) {
    const PacketSpans spans = packet_spans(listing);
    const auto& streams = spans.streams;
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
    // Only the pictures go on into the next segment.
    if (end == SegmentEnd::VideoStream && spans.video.end > start) stop = spans.video.end;
    // Both ends are rounded on the stream's own clock, not the difference: one segment's end
    // is the next one's start, so the rows of a run add up to their media within a
    // millisecond however many there are (rounded lengths of 5994.667 and 4010.667 ms would
    // gain a third of a millisecond each, 15 ms in ten minutes).
    return seconds_to_ms(stop) - seconds_to_ms(start);
}

bool listing_holds_video_only(std::string_view listing) {
    const PacketSpans spans = packet_spans(listing);
    return !spans.audio && std::isfinite(spans.video.start);
}

SegmentProbe::Kind probe_verdict(const ExitStatus& status, std::string_view listing) {
    if (!status.exited()) return SegmentProbe::Kind::Unavailable;  // killed: nothing of the file
    if (!status.success()) {
        const std::optional<long> code = probe_error_code(listing);
        if (!code || is_failure_of_the_run(*code)) return SegmentProbe::Kind::Unavailable;
        if (*code == -ENOENT) return SegmentProbe::Kind::Missing;
        return SegmentProbe::Kind::Unreadable;
    }
    // It read the file to its end and found nothing to play.
    return SegmentProbe::Kind::Unreadable;
}

Task<SegmentProbe> probe_segment(SharedToolPaths tools, std::filesystem::path segment, SegmentEnd end,
                                 std::optional<Signal> cancel) {
    SegmentProbe probe;
    std::optional<std::filesystem::path> ffprobe = locate_tool(*tools, ToolKind::Ffprobe);
    if (!ffprobe) co_return probe;
    for (int attempt = 0; attempt < kProbeAttempts; ++attempt) {
        ChildCommand command = hidden_command(*ffprobe);
        command.args = segment_packet_probe_arguments(segment);
        auto output = co_await run_tool(std::move(command), std::chrono::milliseconds(kProbeTimeLimit), cancel);
        // Not started, out of time or canceled: that says nothing of the file, and another
        // run would only wait as long again.
        if (!output.ok()) co_return probe;
        if (output->status.success()) {
            if (const std::optional<std::int64_t> ms = segment_length_from_packets(output->stdout_text, end)) {
                probe.kind = SegmentProbe::Kind::Measured;
                probe.duration_ms = *ms;
                probe.video_only = listing_holds_video_only(output->stdout_text);
                co_return probe;
            }
        }
        probe.kind = probe_verdict(output->status, output->stdout_text);
        if (probe.kind != SegmentProbe::Kind::Unavailable) co_return probe;
    }
    co_return probe;
}

}  // namespace tarvo
