// What a disk-full stop leaves in the recording folder, put right: empty segments no row names
// go, and an emptied playlist is written again from the rows.
#include "recording/recording_folder_repair.hpp"

#include "recording/hls_playlist.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>

namespace tarvo {
namespace {

namespace fs = std::filesystem;

// The sequence is padded to six digits, so row(3, ...) names recording/segment_000003.ts, matching
// the file names the tests write on disk.
Segment row(std::int64_t sequence, std::int64_t start_ms, std::int64_t duration_ms) {
    Segment segment;
    segment.sequence_number = sequence;
    segment.file_path = "recording/segment_" + std::string(6 - std::to_string(sequence).size(), '0') +
                        std::to_string(sequence) + ".ts";
    segment.timeline_start_ms = start_ms;
    segment.duration_ms = duration_ms;
    return segment;
}

class RecordingFolderRepair : public ::testing::Test {
protected:
    fs::path dir() const { return folder_.path(); }
    // Writes in binary mode, so an empty string leaves a zero-byte file.
    void write(const std::string& name, const std::string& bytes) { std::ofstream(dir() / name, std::ios::binary) << bytes; }
    std::string read(const std::string& name) const {
        std::ifstream in(dir() / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Collects bare file names, without their folder, so they compare against plain strings.
    std::set<std::string> names() const {
        std::set<std::string> found;
        for (const auto& entry : fs::directory_iterator(dir())) found.insert(entry.path().filename().string());
        return found;
    }

    // A fresh folder for each test. In rows_ the second row ends at 9500 ms and the third starts
    // at 12000, a 2500 ms gap.
    testing::TempDir folder_{"folder-repair"};
    // Two segments, a reconnect gap, then a third.
    const std::vector<Segment> rows_ = {row(0, 0, 5000), row(1, 5000, 4500), row(2, 12000, 5005)};
};

TEST_F(RecordingFolderRepair, OnlyEmptySegmentsWithoutARowGo) {
    for (const char* name : {"segment_000000.ts", "segment_000001.ts", "segment_000002.ts"}) write(name, "media");
    write("segment_000003.ts", "");
    write("segment_000004.ts.tmp", "");
    write("segment_000005.ts", "unlisted media");
    write("segment_000000.ts.bak", "");
    write("notes.ts", "");
    std::vector<Segment> rows = rows_;
    // Row 6 has zero duration but names segment_000006.ts, so that empty file must survive.
    rows.push_back(row(6, 17005, 0));
    write("segment_000006.ts", "");  // empty, but a row names it

    // Removed are only the zero-byte segment_000003.ts and segment_000004.ts.tmp, and the names
    // are returned. The row-named empty file, the unlisted segment with media, the empty .bak file
    // and notes.ts all stay.
    EXPECT_EQ(remove_unindexed_empty_segments(dir(), rows),
              (std::vector<std::string>{"segment_000003.ts", "segment_000004.ts.tmp"}));
    EXPECT_EQ(names(), (std::set<std::string>{"segment_000000.ts", "segment_000001.ts", "segment_000002.ts",
                                              "segment_000005.ts", "segment_000006.ts", "segment_000000.ts.bak",
                                              "notes.ts"}));
    // A segment with media that no row names is reported, not deleted.
    EXPECT_EQ(unindexed_segment_files(dir(), rows), (std::vector<std::string>{"segment_000005.ts"}));
}

TEST_F(RecordingFolderRepair, AnEmptiedPlaylistIsWrittenAgainAndAWholeOneStays) {
    write("live.m3u8", "");
    // Returns true after rewriting. The gap after row 1 puts a discontinuity before
    // segment_000002, and the extra name is added with 5.000000 and then the end mark.
    ASSERT_TRUE(restore_playlist(dir(), rows_, {"segment_000003.ts"}).value());
    const std::string text = read("live.m3u8");
    EXPECT_EQ(text,
              "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:0\n"
              "#EXT-X-PLAYLIST-TYPE:EVENT\n#EXT-X-INDEPENDENT-SEGMENTS\n"
              "#EXTINF:5.000000,\nsegment_000000.ts\n#EXTINF:4.500000,\nsegment_000001.ts\n"
              "#EXT-X-DISCONTINUITY\n#EXTINF:5.005000,\nsegment_000002.ts\n"
              "#EXTINF:5.000000,\nsegment_000003.ts\n#EXT-X-ENDLIST\n");
    EXPECT_EQ(parse_hls_playlist(text).size(), 4u);
    EXPECT_EQ(entries_ending_a_run(text), (std::vector<std::string>{"segment_000001.ts", "segment_000003.ts"}));
    // Only live.m3u8 is in the folder afterward.
    EXPECT_EQ(names(), (std::set<std::string>{"live.m3u8"}));

    // A playlist that names every row is FFmpeg's own and stays.
    const std::string own = "#EXTM3U\n#EXTINF:5.0,\nsegment_000000.ts\n#EXTINF:4.5,\nsegment_000001.ts\n"
                            "#EXTINF:5.0,\nsegment_000002.ts\n";
    write("live.m3u8", own);
    // A playlist that already lists every row is left as it is and false is returned; a true
    // fourth argument forces a rewrite anyway.
    EXPECT_FALSE(restore_playlist(dir(), rows_, {}).value());
    EXPECT_EQ(read("live.m3u8"), own);
    EXPECT_TRUE(restore_playlist(dir(), rows_, {}, true).value());
    EXPECT_NE(read("live.m3u8"), own);
}

}  // namespace
}  // namespace tarvo
