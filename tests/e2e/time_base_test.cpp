// One time base for the timeline, the live preview, clip exports and the full recording: a
// stream like a live one whose pictures carry their own numbers is recorded through the
// stand-in Streamlink and the real segmenter, and the picture that a timeline position names
// is the same in the playlist's media (what the preview plays), at the start of a clip
// exported from there (by stream copy and by re-encoding) and in the full recording.
#include "database/projects.hpp"
#include "database/segments.hpp"
#include "e2e/support/recording_flow_names.hpp"
#include "support/counted_frames.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace tarvo {
namespace {

using namespace recording_flow;
using testing::json;
using testing::NumberedFrame;

constexpr double kFrameMs = testing::kCountedFrameSeconds * 1000.0;
// Longer than any recording here, so that the stand-in never loops it (its numbers would
// start again).
constexpr int kSourceSeconds = 120;

struct TimelineSegment {
    std::int64_t start_ms = 0;
    std::int64_t duration_ms = 0;
    fs::path file;
};

std::vector<TimelineSegment> timeline_segments(const json& snapshot, const fs::path& project_dir) {
    std::vector<TimelineSegment> segments;
    for (const auto& s : snapshot["segments"]) {
        segments.push_back({s["timelineStartMs"].get<std::int64_t>(), s["durationMs"].get<std::int64_t>(),
                            project_dir / s["filePath"].get<std::string>()});
    }
    std::sort(segments.begin(), segments.end(),
              [](const TimelineSegment& a, const TimelineSegment& b) { return a.start_ms < b.start_ms; });
    return segments;
}

// The playlist's media as the preview plays it: the segments one after the other, each
// picture at its own time stamp counted from the first segment's earliest packet.
struct PlayedMedia {
    std::vector<double> segment_starts;  // seconds, per segment
    std::vector<NumberedFrame> pictures;
};

PlayedMedia played_media(const std::vector<TimelineSegment>& segments) {
    PlayedMedia media;
    double origin = 0;
    for (std::size_t k = 0; k < segments.size(); ++k) {
        const double start = testing::earliest_packet_seconds(segments[k].file);
        if (k == 0) origin = start;
        media.segment_starts.push_back(start - origin);
        for (NumberedFrame f : testing::numbered_frames(segments[k].file)) {
            f.seconds -= origin;
            media.pictures.push_back(f);
        }
    }
    return media;
}

// The picture the preview shows at a timeline position of a recording without gaps that
// starts at 0: its mapping then takes the position as media time.
std::int64_t preview_picture_at(const PlayedMedia& media, std::int64_t timeline_ms) {
    return testing::number_shown_at(media.pictures, static_cast<double>(timeline_ms) / 1000.0);
}

// Exports [start, end) as a new clip and gives the output file; an export that fails
// fails the test.
fs::path export_clip(HeadlessDriver& driver, std::int64_t start_ms, std::int64_t end_ms) {
    const json clip =
        testing::success(driver, "create_clip", {{"request", {{"startTimeMs", start_ms}, {"endTimeMs", end_ms}}}});
    const std::string id = testing::success(driver, "start_export", {{"clipId", clip["id"]}}).get<std::string>();
    auto is_final = [&](const json& line) {
        return testing::is_event(line, "export-completed") || testing::is_event(line, "export-failed")
                   ? line["payload"]["exportId"] == id
                   : false;
    };
    const bool ended = driver.wait_for(
        [&](const std::vector<json>& lines) { return std::any_of(lines.begin(), lines.end(), is_final); }, 300s);
    if (!ended) throw std::runtime_error("the export did not end; stderr:\n" + driver.stderr_text());
    for (const auto& line : driver.lines()) {
        if (!is_final(line)) continue;
        if (line["event"] != "export-completed") throw std::runtime_error("the export failed: " + line.dump());
        return line["payload"]["outputPath"].get<std::string>();
    }
    throw std::logic_error("unreachable");
}

std::int64_t first_picture(const fs::path& file) {
    const auto frames = testing::numbered_frames(file);
    if (frames.empty()) throw std::runtime_error(file.string() + " has no picture");
    return std::min_element(frames.begin(), frames.end(),
                            [](const NumberedFrame& a, const NumberedFrame& b) { return a.seconds < b.seconds; })
        ->number;
}

double container_seconds(const fs::path& file) {
    return std::stod(testing::run_media_tool(
        "ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file.string()}));
}

std::int64_t recorded_ms(const std::vector<TimelineSegment>& segments) {
    std::int64_t total = 0;
    for (const auto& s : segments) total += s.duration_ms;
    return total;
}

// A clip from late in the recording, by either route, starts on the picture that the
// preview shows at the clip's start, and so does the full recording at that position.
void expect_clips_start_where_the_preview_stands(HeadlessDriver& driver, const std::vector<TimelineSegment>& segments,
                                                 const PlayedMedia& media, const fs::path& full_recording) {
    const auto full_pictures = testing::numbered_frames(full_recording);
    const std::size_t k = segments.size() - 4;
    // Starting with a segment and ending with the next one's end: copied.
    const std::int64_t copy_start = segments[k].start_ms;
    const fs::path copied = export_clip(driver, copy_start, segments[k + 1].start_ms + segments[k + 1].duration_ms);
    // Starting 2.345 s into a segment: re-encoded.
    const std::int64_t encode_start = segments[k].start_ms + 2345;
    const fs::path encoded = export_clip(driver, encode_start, encode_start + 3000);

    const struct {
        const char* route;
        std::int64_t start_ms;
        fs::path file;
    } clips[] = {{"stream copy", copy_start, copied}, {"re-encode", encode_start, encoded}};
    for (const auto& clip : clips) {
        const std::int64_t previewed = preview_picture_at(media, clip.start_ms);
        EXPECT_LE(std::abs(first_picture(clip.file) - previewed), 2)
            << clip.route << " clip from " << clip.start_ms << " ms: the preview shows picture " << previewed;
        EXPECT_LE(std::abs(testing::number_shown_at(full_pictures, static_cast<double>(clip.start_ms) / 1000.0) -
                           previewed),
                  2)
            << "full recording at " << clip.start_ms << " ms";
    }
}

TEST(TimeBase, ThePreviewClipsAndTheFullRecordingShowThePictureTheTimelineNames) {
    const fs::path source = testing::counted_frames_source(kSourceSeconds);
    FakeStreamlink fake("time-base");
    fake.set_plan({{"stream",
                    {{"media", source.string()},
                     {"attempts", {{{"mode", "forever"}, {"rate", 6}, {"progress", fake.progress_path().string()}}}}}}});
    TempDir storage("time-base-storage");
    HeadlessDriver driver;
    auto started = driver.call("start_recording", testing::start_args(storage.path(), "Counted"));
    ASSERT_TRUE(started.ok) << started.error;
    ASSERT_TRUE(fake.wait_for_streamed(91s, 300s)) << driver.stderr_text();
    // The stop answers once every segment is measured, and on a busy machine the measuring
    // falls far behind a stream sent at six times its speed.
    auto stopped = driver.call("stop_recording", json::object(), 300s);
    ASSERT_TRUE(stopped.ok) << stopped.error;
    const json built = testing::wait_for_build(driver);
    ASSERT_EQ(built["event"], "master-completed") << built.dump() << driver.stderr_text();
    const fs::path full_recording = built["payload"]["outputPath"].get<std::string>();

    const fs::path folder = fs::canonical(storage.path()) / "Counted";
    const json snapshot = testing::snapshot(driver);
    ASSERT_TRUE(snapshot["gaps"].empty()) << snapshot["gaps"].dump();
    const auto segments = timeline_segments(snapshot, folder);
    ASSERT_GE(segments.size(), 15u);
    ASSERT_EQ(segments.front().start_ms, 0);
    const PlayedMedia media = played_media(segments);

    {
        SCOPED_TRACE("the timeline against the playlist");
        const auto extinf = testing::playlist_durations(folder / "recording" / "live.m3u8");
        ASSERT_EQ(extinf.size(), segments.size());
        std::int64_t listed_ms = 0;
        for (std::size_t k = 0; k < segments.size(); ++k) {
            EXPECT_LE(std::abs(static_cast<double>(segments[k].start_ms) - media.segment_starts[k] * 1000.0), kFrameMs)
                << "segment " << k << " is placed at " << segments[k].start_ms << " ms, its media plays from "
                << media.segment_starts[k] * 1000.0;
            // The playlist counts from picture to picture, the timeline from packet to packet:
            // the audio's lead over the first picture differs by up to a frame between segments.
            EXPECT_LE(std::abs(segments[k].start_ms - listed_ms), 2 * kFrameMs) << "segment " << k;
            listed_ms += extinf[k].second;
        }
    }
    {
        SCOPED_TRACE("the full recording");
        // The stop cuts the stream wherever it stands: the final segment can lack its last few
        // pictures (B-frames whose packets never came), a hole of the recorded media, not of a
        // join. Steps and numbers are checked up to a quarter second before the end.
        auto video = testing::packet_times(full_recording, "video");
        ASSERT_FALSE(video.empty());
        const double tail = video.back().start - 0.25;
        std::erase_if(video, [&](const testing::PacketTime& p) { return p.start > tail; });
        const auto audio = testing::packet_times(full_recording, "audio");
        EXPECT_LE(testing::largest_step(video), 1.5 * testing::kCountedFrameSeconds);
        EXPECT_LT(testing::largest_step(audio), 2 * testing::kAacFrameSeconds);
        const auto pictures = testing::numbered_frames(full_recording);
        std::string jumps;
        for (std::size_t i = 1; i < pictures.size() && pictures[i].seconds <= tail; ++i) {
            if (pictures[i].number == pictures[i - 1].number + 1) continue;
            jumps += fmt::format(" {}@{:.3f}s->{}@{:.3f}s", pictures[i - 1].number, pictures[i - 1].seconds,
                                 pictures[i].number, pictures[i].seconds);
        }
        EXPECT_EQ(jumps, "") << "pictures missing or repeated";
        // Up to its very end it shows exactly the recorded pictures, in order.
        EXPECT_EQ(pictures.size(), media.pictures.size());
        const auto differ = std::mismatch(
            pictures.begin(), pictures.end(), media.pictures.begin(), media.pictures.end(),
            [](const NumberedFrame& a, const NumberedFrame& b) { return a.number == b.number; });
        EXPECT_TRUE(differ.first == pictures.end() && differ.second == media.pictures.end())
            << "picture " << (differ.first - pictures.begin()) << " of the full recording differs from the recorded one";
        for (const auto& s : segments) {
            const std::int64_t at = s.start_ms + 500;
            EXPECT_LE(std::abs(testing::number_shown_at(pictures, static_cast<double>(at) / 1000.0) -
                               preview_picture_at(media, at)),
                      2)
                << "at " << at << " ms";
        }
        const double recorded = static_cast<double>(recorded_ms(segments)) / 1000.0;
        EXPECT_NEAR(container_seconds(full_recording), recorded, recorded * 0.001);
    }
    {
        SCOPED_TRACE("clips");
        expect_clips_start_where_the_preview_stands(driver, segments, media, full_recording);
    }
    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
}

// A project whose rows were measured the way recordings used to be (each segment's container
// duration, from its earliest packet to its latest end) keeps them: it opens, builds its full
// recording and exports, and its clips match its full recording, all on its own time base.
TEST(TimeBase, AProjectRecordedWithTheContainerDurationsStillBuildsAndExports) {
    TempDir storage("time-base-old");
    auto project = testing::make_recorded_project(storage.path() / "Old");
    testing::segment_like_the_recorder(project.recording_dir(), testing::counted_frames_source(kSourceSeconds));
    std::int64_t at = 0, sequence = 0;
    for (const auto& [name, extinf_ms] : testing::playlist_durations(project.recording_dir() / "live.m3u8")) {
        Segment row;
        row.id = new_uuid();
        row.recording_session_id = project.session_id;
        row.sequence_number = sequence++;
        row.file_path = "recording/" + name;
        row.timeline_start_ms = at;
        row.duration_ms = static_cast<std::int64_t>(std::llround(container_seconds(project.recording_dir() / name) * 1000));
        row.file_size_bytes = static_cast<std::int64_t>(fs::file_size(project.recording_dir() / name));
        row.status = "complete";
        row.created_at_utc = now_utc_rfc3339();
        ASSERT_TRUE(insert_segment(project.project.database_path, row).ok());
        at += row.duration_ms;
    }
    ASSERT_TRUE(end_recording_session(project.project.database_path, project.session_id, "stopped", std::nullopt,
                                      std::nullopt)
                    .ok());
    const auto rows_before = list_segments(project.project.database_path).value();

    HeadlessDriver driver;
    const json opened = testing::open_project(driver, project.project.root_dir);
    const auto segments = timeline_segments(opened, project.project.root_dir);
    ASSERT_GE(segments.size(), 15u);
    ASSERT_TRUE(driver.call("start_master_export").ok);
    const json built = testing::wait_for_build(driver);
    ASSERT_EQ(built["event"], "master-completed") << built.dump() << driver.stderr_text();
    EXPECT_EQ(built["payload"]["encodingPath"], "stream_copy");
    const fs::path full_recording = built["payload"]["outputPath"].get<std::string>();
    const double recorded = static_cast<double>(recorded_ms(segments)) / 1000.0;
    EXPECT_NEAR(container_seconds(full_recording), recorded, recorded * 0.001);

    const auto full_pictures = testing::numbered_frames(full_recording);
    const std::size_t k = segments.size() - 4;
    const std::int64_t copy_start = segments[k].start_ms;
    const std::int64_t encode_start = segments[k].start_ms + 2345;
    const fs::path copied = export_clip(driver, copy_start, segments[k + 1].start_ms + segments[k + 1].duration_ms);
    const fs::path encoded = export_clip(driver, encode_start, encode_start + 3000);
    for (const auto& [start_ms, file] : {std::pair{copy_start, copied}, std::pair{encode_start, encoded}}) {
        EXPECT_LE(std::abs(first_picture(file) -
                           testing::number_shown_at(full_pictures, static_cast<double>(start_ms) / 1000.0)),
                  2)
            << file;
    }
    // Nothing rewrote the stored rows.
    EXPECT_EQ(list_segments(project.project.database_path).value(), rows_before);
    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
}

}  // namespace
}  // namespace tarvo
