// The filter that keeps a reconnect's repeats out, on real MPEG-TS: 2 s pieces of a generated
// stream (a key frame at the start of each, tables before it, as HLS segments come), fed in
// chunks that cut packets.
#include "recording/repeated_media_filter.hpp"

#include "support/recorded_segments.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tarvo {
namespace {

std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The presentation times (90 kHz) of the video packets of an MPEG-TS file, in file order.
std::vector<long long> video_pts(const std::filesystem::path& file) {
    const std::string command = "ffprobe -v error -select_streams v:0 -show_entries packet=pts -of csv=p=0 '" +
                                file.string() + "'";
    std::vector<long long> pts;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return pts;
    char line[128];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        if (line[0] >= '0' && line[0] <= '9') pts.push_back(std::stoll(line));
    }
    ::pclose(pipe);
    return pts;
}

class RepeatedMediaFilterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new testing::TempDir("repeats");
        testing::run_program({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                              "testsrc=size=128x72:rate=10", "-f", "lavfi", "-i",
                              "sine=frequency=440:sample_rate=48000", "-t", "10", "-c:v", "libx264", "-preset",
                              "ultrafast", "-g", "20", "-keyint_min", "20", "-sc_threshold", "0", "-pix_fmt", "yuv420p",
                              "-c:a", "aac", "-f", "segment", "-segment_time", "2", "-segment_format", "mpegts",
                              (folder_->path() / "%d.ts").string()});
    }
    static void TearDownTestSuite() { delete folder_; }

    static std::string pieces(int from, int to) {
        std::string bytes;
        for (int i = from; i <= to; ++i) bytes += read_all(folder_->path() / (std::to_string(i) + ".ts"));
        return bytes;
    }
    static std::vector<long long> pts_of_pieces(int from, int to) {
        std::vector<long long> all;
        for (int i = from; i <= to; ++i) {
            auto some = video_pts(folder_->path() / (std::to_string(i) + ".ts"));
            all.insert(all.end(), some.begin(), some.end());
        }
        return all;
    }
    // Fed in chunks of `chunk` bytes, as the pipe hands them over.
    static std::string filtered(RepeatedMediaFilter& filter, const std::string& bytes, std::size_t chunk = 1000) {
        std::string out;
        for (std::size_t at = 0; at < bytes.size(); at += chunk) {
            filter.feed(std::string_view(bytes).substr(at, chunk), out);
        }
        filter.finish(out);
        return out;
    }
    static std::vector<long long> pts_of(const std::string& bytes) {
        const auto file = folder_->path() / "out.ts";
        std::ofstream(file, std::ios::binary) << bytes;
        return video_pts(file);
    }

    static testing::TempDir* folder_;
};

testing::TempDir* RepeatedMediaFilterTest::folder_ = nullptr;

TEST_F(RepeatedMediaFilterTest, TheFirstAttemptGoesThroughWholeAndMarksItsLastPicture) {
    RepeatedMediaFilter filter(std::nullopt);
    const std::string first = pieces(0, 2);
    EXPECT_EQ(filtered(filter, first, 777), first);
    const auto pts = pts_of_pieces(0, 2);
    ASSERT_FALSE(pts.empty());
    ASSERT_TRUE(filter.recorded_up_to());
    EXPECT_EQ(static_cast<long long>(*filter.recorded_up_to()), *std::max_element(pts.begin(), pts.end()));
    EXPECT_EQ(filter.dropped_bytes(), 0u);
}

// A reconnect whose live edge lies two pieces back (a stall) and one that finds the
// playlist ended: the repeats go, the new media stays whole and plays from its key frame.
TEST_F(RepeatedMediaFilterTest, RepeatsOfTheSameBroadcastAreLeftOut) {
    RepeatedMediaFilter first(std::nullopt);
    (void)filtered(first, pieces(0, 2));
    const auto mark = first.recorded_up_to();

    RepeatedMediaFilter stalled(mark);
    const std::string kept = filtered(stalled, pieces(1, 4), 1000);
    EXPECT_TRUE(stalled.passing());
    EXPECT_EQ(pts_of(kept), pts_of_pieces(3, 4)) << "exactly the new pieces' pictures, in order";
    EXPECT_GT(stalled.dropped_bytes(), pieces(1, 2).size() - 4 * kTsPacketBytes);
    ASSERT_TRUE(stalled.recorded_up_to());
    EXPECT_TRUE(pts_after(*stalled.recorded_up_to(), *mark));

    RepeatedMediaFilter ended(mark);
    EXPECT_EQ(filtered(ended, pieces(0, 2), 4096), "") << "nothing new";
    EXPECT_FALSE(ended.passing());
    EXPECT_EQ(ended.recorded_up_to(), mark);
}

TEST_F(RepeatedMediaFilterTest, ANewBroadcastAndOtherDataGoThrough) {
    const std::string media = pieces(0, 2);
    // Time stamps that started again: the mark lies far ahead of them.
    const auto pts = pts_of_pieces(0, 2);
    RepeatedMediaFilter restarted(static_cast<std::uint64_t>(pts.back()) + 600ULL * 90'000);
    // Every picture, from the first key frame on (the tables lead it, as kept).
    EXPECT_EQ(pts_of(filtered(restarted, media)), pts);
    ASSERT_TRUE(restarted.recorded_up_to());
    EXPECT_EQ(static_cast<long long>(*restarted.recorded_up_to()), *std::max_element(pts.begin(), pts.end()));

    // Not MPEG-TS: nothing can be told, nothing is lost.
    RepeatedMediaFilter other(1000);
    const std::string text(1000, 'x');
    EXPECT_EQ(filtered(other, text, 300), text);
}

// Streamlink going on after an outage skips the segments the live window lost: the pictures
// jump ahead. The filter tells the jump once, and no jump for a stream that runs on, nor for
// the first picture after repeats left out (the reconnect's own gap holds that time).
TEST_F(RepeatedMediaFilterTest, AJumpAheadBetweenPicturesIsToldOnce) {
    RepeatedMediaFilter filter(std::nullopt);
    std::string out;
    filter.feed(pieces(0, 1), out);
    EXPECT_LT(filter.take_largest_step(), 90'000u / 2) << "pictures in a row";
    const std::uint64_t before = filter.pictures_passed();
    filter.feed(pieces(4, 4), out);
    EXPECT_GT(filter.pictures_passed(), before);
    const auto skipped = pts_of_pieces(4, 4).front() - pts_of_pieces(0, 1).back();
    EXPECT_EQ(static_cast<long long>(filter.take_largest_step()), skipped);
    EXPECT_EQ(filter.take_largest_step(), 0u) << "told once";

    RepeatedMediaFilter first(std::nullopt);
    (void)filtered(first, pieces(0, 0));
    RepeatedMediaFilter next(first.recorded_up_to());
    EXPECT_EQ(pts_of(filtered(next, pieces(0, 0) + pieces(3, 4))), pts_of_pieces(3, 4));
    EXPECT_LT(next.take_largest_step(), 90'000u / 2);
}

}  // namespace
}  // namespace tarvo
