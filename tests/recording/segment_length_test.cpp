// A segment's length read from its packets, and the rows the indexer places with it: each
// recorded segment starts on the timeline where its media starts in the playlist.
#include "project/segment_length.hpp"

#include "database/segments.hpp"
#include "recording/hls_playlist.hpp"
#include "recording/segment_indexing.hpp"
#include "recording/support/recording_fixture.hpp"
#include "support/counted_frames.hpp"
#include "support/recorded_segments.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cmath>
#include <fstream>
#include <iterator>

namespace tarvo {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Audio from 1.400 s to 1.442667 s, video from 1.421333 s to 1.454667 s: the audio leads the
// first picture and ends where the next segment's audio begins.
constexpr const char* kLeadingAudio =
    "audio,1,1.400000,0.021333\n"
    "video,0,1.421333,0.016667\n"
    "audio,1,1.421333,0.021333\n"
    "video,0,1.438000,0.016667,\n";

TEST(SegmentLength, FromAPacketListing) {
    struct Case {
        const char* name;
        std::string listing;
        SegmentEnd end;
        std::optional<std::int64_t> ms;
    };
    const Case cases[] = {
        {"earliest end of the streams", kLeadingAudio, SegmentEnd::EarliestStream, 43},
        {"latest end of the streams", kLeadingAudio, SegmentEnd::LatestStream, 55},
        {"data packets and packets without a time are passed over",
         std::string(kLeadingAudio) + "data,2,0.500000,10.000000\nvideo,0,N/A,0.016667\n", SegmentEnd::EarliestStream,
         43},
        {"a packet without a duration ends where it starts", "video,0,2.000000,N/A\r\nvideo,0,2.500000,N/A\r\n\r\n",
         SegmentEnd::EarliestStream, 500},
        {"a stream that stops early leaves the whole span",
         "video,0,0.000000,1.000000\nvideo,0,1.000000,1.000000\naudio,1,0.000000,0.500000\n",
         SegmentEnd::EarliestStream, 2000},
        // 5.9946 s from 1.4006 s: the ends fall on 1401 and 7395 ms of the stream's clock.
        {"the ends are rounded, not the length", "audio,1,1.400600,5.994600\n", SegmentEnd::EarliestStream, 5994},
        // Sound from 1.400 to 1.440 s, pictures from 1.400 to 1.450 s.
        {"the end of the pictures", "audio,1,1.400000,0.020000\naudio,1,1.420000,0.020000\nvideo,0,1.400000,0.050000\n",
         SegmentEnd::VideoStream, 50},
        {"nothing listed", "", SegmentEnd::EarliestStream, std::nullopt},
        {"no audio or video", "data,0,0.000000,1.000000\n", SegmentEnd::LatestStream, std::nullopt},
        {"not a listing", "N/A\nvideo\n", SegmentEnd::EarliestStream, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(segment_length_from_packets(c.listing, c.end), c.ms) << c.name;
}

// Only FFprobe's own verdict on the data marks a segment as damaged; a run ended by a signal or
// by a failure of its own says nothing of the file.
TEST(SegmentLength, WhatAnUnmeasuredRunTellsOfTheFile) {
    using Kind = SegmentProbe::Kind;
    constexpr int kExitedWithOne = 1 << 8;  // the wait status of exit(1)
    const struct {
        const char* name;
        int raw_status;
        const char* listing;
        Kind kind;
    } cases[] = {
        {"killed by a signal", SIGKILL, "", Kind::Unavailable},
        {"killed after some packets", SIGKILL, "video,0,1.400000,0.016667\n", Kind::Unavailable},
        {"invalid data", kExitedWithOne, "-1094995529,Invalid data found when processing input\n", Kind::Unreadable},
        {"ended before its first packet", kExitedWithOne, "-541478725,End of file\n", Kind::Unreadable},
        {"read as another format and given up", kExitedWithOne, "-22,Invalid argument\n", Kind::Unreadable},
        {"gone", kExitedWithOne, "-2,No such file or directory\n", Kind::Missing},
        {"out of memory", kExitedWithOne, "-12,Cannot allocate memory\n", Kind::Unavailable},
        {"a read error", kExitedWithOne, "-5,Input/output error\n", Kind::Unavailable},
        {"no permission to read it", kExitedWithOne, "-13,Permission denied\n", Kind::Unavailable},
        {"an error without a code", kExitedWithOne, "", Kind::Unavailable},
        {"read to its end, nothing to play", 0, "data,0,0.000000,1.000000\n", Kind::Unreadable},
    };
    for (const auto& c : cases) EXPECT_EQ(probe_verdict(ExitStatus{c.raw_status}, c.listing), c.kind) << c.name;
}

// The counted stream cut by the recorder's own segmenter, two minutes of it and then 20 s
// more by a restarted segmenter (which continues the playlist), then indexed with the real
// FFprobe.
class IndexedRecordedMedia : public testing::RecordingFixture {
protected:
    IndexedRecordedMedia() {
        testing::segment_like_the_recorder(recording_dir(), testing::counted_frames_source(120));
        testing::segment_like_the_recorder(recording_dir(), testing::counted_frames_source(20));
    }

    SharedToolPaths tools_ = std::make_shared<const ToolPaths>();
};

// Every segment starts on the timeline where its media starts in the playlist's run, to the
// millisecond however far into the run, so the preview, which plays the playlist, and the
// timeline name the same moment. The last segment of each run keeps all of its media.
TEST_F(IndexedRecordedMedia, EachSegmentStartsWhereItsMediaPlays) {
    ASSERT_TRUE(run(index_completed_segments(app_, project_, session_id_, tools_)).ok());
    const std::vector<Segment> rows = list_segments(project_.database_path).value();
    const std::vector<std::string> run_ends = entries_ending_a_run(read_text(recording_dir() / "live.m3u8"));
    ASSERT_EQ(run_ends.size(), 2u);
    ASSERT_GE(rows.size(), 24u);

    std::int64_t run_start_ms = 0;
    double run_origin = 0;
    bool new_run = true;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const fs::path file = project_.root_dir / rows[k].file_path;
        const double start = testing::earliest_packet_seconds(file);
        if (new_run) {
            run_start_ms = rows[k].timeline_start_ms;
            run_origin = start;
            new_run = false;
        }
        const double media_ms = (start - run_origin) * 1000.0;
        const double placed_ms = static_cast<double>(rows[k].timeline_start_ms - run_start_ms);
        EXPECT_LE(std::abs(placed_ms - media_ms), 1.0)
            << rows[k].file_path << " is placed at " << placed_ms << " ms of its run, its media starts at " << media_ms;

        const std::string name = fs::path(rows[k].file_path).filename().string();
        if (std::find(run_ends.begin(), run_ends.end(), name) != run_ends.end()) {
            double media_end = 0;
            for (const char* kind : {"video", "audio"}) {
                for (const auto& p : testing::packet_times(file, kind)) media_end = std::max(media_end, p.start + p.duration);
            }
            EXPECT_NEAR(static_cast<double>(rows[k].duration_ms), (media_end - start) * 1000.0, 1.0) << name;
            new_run = true;
        }
    }
}

}  // namespace
}  // namespace tarvo
