// The export command line: offsets, media duration, the copy decision and both argument
// lists for both kinds of source.
#include "export/export_command.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <unordered_set>
#include <string>

namespace tarvo {
namespace {

constexpr double kEps = std::numeric_limits<double>::epsilon();

Segment seg(std::int64_t start, std::int64_t duration) {
    Segment s;
    s.timeline_start_ms = start;
    s.duration_ms = duration;
    s.status = "complete";
    return s;
}

Clip clip(std::int64_t start, std::int64_t end) {
    Clip c;
    c.start_time_ms = start;
    c.end_time_ms = end;
    return c;
}

TEST(ExportCommand, StartOffsetAndMediaDuration) {
    const std::vector<Segment> project = {seg(0, 5000), seg(7000, 5000), seg(12000, 5000)};
    // Segments: from the first selected one, never negative.
    EXPECT_EQ(clip_start_offset_ms(clip(1000, 9000), {project[0], project[1]}, project, false), 1000);
    EXPECT_EQ(clip_start_offset_ms(clip(6900, 9000), {project[1]}, project, false), 0);
    // Full recording: recorded time before the clip; a start in the gap goes to the next segment.
    EXPECT_EQ(clip_start_offset_ms(clip(8000, 9000), {project[1]}, project, true), 6000);
    EXPECT_EQ(clip_start_offset_ms(clip(6000, 9000), {project[1]}, project, true), 5000);
    EXPECT_EQ(clip_start_offset_ms(clip(13000, 14000), {project[2]}, project, true), 11000);
    EXPECT_EQ(clip_start_offset_ms(clip(0, 1000), {project[0]}, project, true), 0);

    EXPECT_EQ(clip_media_duration_ms(clip(1000, 9000), {project[0], project[1]}), 6000);
    EXPECT_EQ(clip_media_duration_ms(clip(5000, 7000), {}), 0);
}

// A segment that was not recorded whole is left out of the full recording: the media after it
// comes that much earlier in the file, and a clip that starts in it begins at the next segment.
TEST(ExportCommand, SegmentsLeftOutOfTheFullRecordingTakeNoTimeInIt) {
    std::vector<Segment> project = {seg(0, 5000), seg(5000, 4000), seg(9000, 5000), seg(14000, 5000)};
    project[1].status = "incomplete";
    EXPECT_EQ(clip_start_offset_ms(clip(10000, 12000), {project[2]}, project, true), 6000);
    EXPECT_EQ(clip_start_offset_ms(clip(6000, 12000), {project[2]}, project, true), 5000);
    EXPECT_EQ(clip_start_offset_ms(clip(15000, 16000), {project[3]}, project, true), 11000);
    // Served by the segments themselves, the offset is from the first selected one.
    EXPECT_EQ(clip_start_offset_ms(clip(10000, 12000), {project[2]}, project, false), 1000);
}

// A full recording built while a segment's file was missing lacks it although its row reads
// "complete": what its build's list names decides, and without a list the statuses do.
TEST(ExportCommand, TheFullRecordingsOwnListPlacesTheClip) {
    std::vector<Segment> project = {seg(0, 4023), seg(4023, 4000), seg(8023, 4000)};
    for (std::size_t i = 0; i < project.size(); ++i) project[i].id = fmt::format("s{}", i);
    const FullRecordingContents listed{std::unordered_set<std::string>{"s0", "s2"}};
    struct Case {
        std::int64_t start;
        const FullRecordingContents* contents;
        std::int64_t offset;
    };
    const FullRecordingContents unlisted;
    for (const Case& c : {Case{8523, &listed, 4523}, Case{5000, &listed, 4023}, Case{3000, &listed, 3000},
                          Case{8523, &unlisted, 8523}, Case{5000, &unlisted, 5000}}) {
        EXPECT_EQ(clip_start_offset_ms(clip(c.start, c.start + 2000), {project[2]}, project, true, *c.contents),
                  c.offset)
            << c.start << (c.contents->segment_ids ? " listed" : " unlisted");
    }
}

// A stored segment whose end lies past the 64-bit range: its end saturates, so the clip's
// media is measured, not wrapped to nothing.
TEST(ExportCommand, SegmentEndsBeyondTheRangeSaturate) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    const std::vector<Segment> project = {seg(kMax - 1000, 5000)};
    EXPECT_EQ(clip_media_duration_ms(clip(kMax - 500, kMax), project), 500);
    EXPECT_EQ(clip_start_offset_ms(clip(kMax - 500, kMax), project, project, false), 500);
    EXPECT_EQ(clip_start_offset_ms(clip(kMax - 500, kMax), project, project, true), 500);
}

TEST(ExportCommand, CopyNeedsBothEndsWithin250Ms) {
    const std::vector<Segment> one = {seg(1000, 5000)};
    struct Case {
        std::int64_t start, end;
        bool aligned;
    };
    const std::vector<Case> cases = {{1000, 6000, true},  {1250, 6250, true},  {1250, 5750, true},
                                     {1251, 6000, false}, {1000, 6251, false}, {1000, 5749, false}};
    for (const auto& c : cases) {
        const Clip cl = clip(c.start, c.end);
        EXPECT_EQ(clip_aligned_with_segments(cl, one, clip_start_offset_ms(cl, one, one, false)), c.aligned)
            << c.start << ".." << c.end;
    }
}

TEST(ExportCommand, UntouchedEditorState) {
    auto touched = [](auto change) {
        ClipEditorState s;
        change(s);
        return !is_untouched_editor_state(s);
    };
    EXPECT_TRUE(is_untouched_editor_state(ClipEditorState{}));
    EXPECT_FALSE(touched([](auto& s) { s.volume = 1 - kEps / 2; }));
    EXPECT_TRUE(touched([](auto& s) { s.volume = 1 + kEps; }));
    EXPECT_TRUE(touched([](auto& s) { s.zoom = std::nan(""); }));
    EXPECT_TRUE(touched([](auto& s) { s.muted = true; }));
    EXPECT_TRUE(touched([](auto& s) { s.rotation = 180; }));
    EXPECT_TRUE(touched([](auto& s) { s.canvas_preset = CanvasPreset::Square; }));
    EXPECT_TRUE(touched([](auto& s) { s.crop_y = 0.6; }));
    EXPECT_TRUE(touched([](auto& s) { s.text_layers.emplace_back(); }));
}

TEST(ExportCommand, SecondsHaveThreeDecimals) {
    EXPECT_EQ(ffmpeg_seconds(12345), "12.345");
    EXPECT_EQ(ffmpeg_seconds(0), "0.000");
    EXPECT_EQ(ffmpeg_seconds(-5), "0.000");
    EXPECT_EQ(ffmpeg_seconds(3'600'000), "3600.000");
}

using Args = std::vector<std::string>;
const Args kTail = {"-movflags", "+faststart", "-progress", "pipe:1", "-nostats", "/p/exports/out.mp4"};
const Args kEncode = {"-fps_mode", "vfr", "-enc_time_base:v", "-1", "-c:v", "libx264", "-preset", "medium",
                      "-crf", "20", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "192k"};

Args join(std::initializer_list<Args> parts) {
    Args all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

ExportSettings settings(ExportRoute route, bool concat) {
    ExportSettings s;
    s.input = concat ? "/p/temp/concat-e.txt" : "/p/exports/full.mp4";
    s.concat_input = concat;
    s.start_offset_ms = 200;
    s.media_duration_ms = 9800;
    s.route = route;
    s.output = "/p/exports/out.mp4";
    return s;
}

// The copy leaves "-ss" out (an output seek drops the first GOP) and runs to offset + duration.
TEST(ExportCommand, StreamCopyOfSegments) {
    EXPECT_EQ(export_arguments(settings(ExportRoute::StreamCopy, true)),
              join({{"-hide_banner", "-y", "-f", "concat", "-safe", "0", "-i", "/p/temp/concat-e.txt", "-t", "10.000",
                     "-map", "0:v:0?", "-map", "0:a:0?", "-c", "copy"},
                    kTail}));
}

// A re-encode of the full recording seeks on the input; one of segments seeks after it (an
// input seek on a concat input whose files carry their lengths starts at the next key
// frame), so its filters see input time and text layers are moved by the offset.
TEST(ExportCommand, ReencodeOfSegmentsAndOfTheFullRecording) {
    EXPECT_EQ(filter_time_of_clip_start_ms(true, 2500), 2500);
    EXPECT_EQ(filter_time_of_clip_start_ms(false, 2500), 0);
    EXPECT_EQ(filter_time_of_clip_start_ms(true, -5), 0);

    ExportSettings segments = settings(ExportRoute::Reencode, true);
    EXPECT_EQ(export_arguments(segments),
              join({{"-hide_banner", "-y", "-f", "concat", "-safe", "0", "-i", "/p/temp/concat-e.txt", "-ss", "0.200",
                     "-t", "9.800", "-map", "0:v:0?", "-map", "0:a:0?"},
                    kEncode, kTail}));

    ExportSettings full = settings(ExportRoute::Reencode, false);
    full.start_offset_ms = 3'600'000;
    full.video_filter = "hflip,vflip";
    full.volume = 0.8;
    EXPECT_EQ(export_arguments(full),
              join({{"-hide_banner", "-y", "-ss", "3600.000", "-i", "/p/exports/full.mp4", "-t", "9.800", "-map",
                     "0:v:0?", "-map", "0:a:0?", "-vf", "hflip,vflip", "-af", "volume=0.800"},
                    kEncode, kTail}));
}

TEST(ExportCommand, AudioArguments) {
    struct Case {
        double volume;
        bool muted;
        Args audio;
    };
    const std::vector<Case> cases = {{1.0, false, {}},
                                     {1 + kEps, false, {}},
                                     {1.001, false, {"-af", "volume=1.001"}},
                                     {1.5, false, {"-af", "volume=1.500"}},
                                     {0.0, false, {"-af", "volume=0.000"}},
                                     {1.5, true, {"-an"}}};
    for (const auto& c : cases) {
        ExportSettings s = settings(ExportRoute::Reencode, false);
        s.volume = c.volume;
        s.muted = c.muted;
        const Args args = export_arguments(s);
        const Args between(args.begin() + 12, args.end() - static_cast<long>(kEncode.size() + kTail.size()));
        EXPECT_EQ(between, c.audio) << c.volume << " " << c.muted;
    }
}

}  // namespace
}  // namespace tarvo
