#include "recording/hls_playlist.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tarvo {
namespace {

std::vector<PlaylistEntry> entries(std::initializer_list<std::pair<const char*, std::int64_t>> list) {
    std::vector<PlaylistEntry> out;
    for (auto [name, ms] : list) out.push_back(PlaylistEntry{name, ms});
    return out;
}

TEST(ParseHlsPlaylist, ReadsWhatTheSegmenterWrites) {
    const char* playlist =
        "#EXTM3U\n"
        "#EXT-X-VERSION:6\n"
        "#EXT-X-TARGETDURATION:6\n"
        "#EXT-X-MEDIA-SEQUENCE:0\n"
        "#EXT-X-PLAYLIST-TYPE:EVENT\n"
        "#EXT-X-INDEPENDENT-SEGMENTS\n"
        "#EXTINF:6.000000,\n"
        "#EXT-X-PROGRAM-DATE-TIME:2026-12-13T09:00:00.000+0000\n"
        "segment_000000.ts\n"
        "#EXTINF:4.004000,\n"
        "#EXT-X-PROGRAM-DATE-TIME:2026-12-13T09:00:06.000+0000\n"
        "segment_000001.ts\n"
        "#EXT-X-DISCONTINUITY\n"
        "#EXTINF:5.9995,\n"
        "segment_000009.ts\n"
        "#EXT-X-ENDLIST\n";
    EXPECT_EQ(parse_hls_playlist(playlist),
              entries({{"segment_000000.ts", 6000}, {"segment_000001.ts", 4004}, {"segment_000009.ts", 6000}}));
}

// The segmenter stops after the entry that a discontinuity (a restart continues the list) or
// the end mark follows; a mark with no entry before it names nothing.
TEST(ParseHlsPlaylist, EntriesEndingARun) {
    EXPECT_EQ(entries_ending_a_run("#EXTM3U\n#EXT-X-DISCONTINUITY\n#EXTINF:6,\nsegment_000000.ts\n"
                                   "#EXTINF:4,\n#EXT-X-PROGRAM-DATE-TIME:2026-12-13T09:00:06.000+0000\n"
                                   "dir/segment_000001.ts\r\n#EXT-X-DISCONTINUITY\n#EXTINF:6,\nsegment_000009.ts\n"
                                   "#EXTINF:6,\nsegment_000010.ts\n#EXT-X-ENDLIST\n#EXT-X-ENDLIST\n"),
              (std::vector<std::string>{"segment_000001.ts", "segment_000010.ts"}));
    // While the segmenter runs, its last entry is followed by the next one, not by a mark.
    EXPECT_TRUE(entries_ending_a_run("#EXTM3U\n#EXTINF:6,\nsegment_000000.ts\n").empty());
}

TEST(ParseHlsPlaylist, DurationTable) {
    struct Case {
        const char* extinf;
        std::int64_t expected_ms;
    };
    const Case cases[] = {
        {"#EXTINF:4.004,", 4004},
        {"#EXTINF:4.004", 4004},                 // no comma: the whole rest
        {"#EXTINF:6,title", 6000},
        {"#EXTINF:+2.5,", 2500},
        {"#EXTINF:0.0005,", 1},                  // half away from zero
        {"#EXTINF:0.0004,", 0},                  // the indexer raises it to 1 ms
        {"#EXTINF:-0.0015,", -2},
        {"#EXTINF:1e1,", 10000},
        {"#EXTINF: 4.004,", kDefaultSegmentDurationMs},  // a space is not part of a number
        {"#EXTINF:,", kDefaultSegmentDurationMs},
        {"#EXTINF:abc,", kDefaultSegmentDurationMs},
        {"#EXTINF:4.0.0,", kDefaultSegmentDurationMs},
        {"#EXTINF:++4,", kDefaultSegmentDurationMs},
        {"#EXTINF:nan,", 0},
        {"#EXTINF:inf,", std::numeric_limits<std::int64_t>::max()},
        {"#EXTINF:-1e300,", std::numeric_limits<std::int64_t>::min()},
        {"#EXTINF:1e400,", std::numeric_limits<std::int64_t>::max()},
        {"#EXTINF:1e-400,", 0},
        {"#EXTINF", kDefaultSegmentDurationMs},  // shorter than the tag: a comment line
    };
    for (const Case& c : cases) {
        const std::string text = std::string(c.extinf) + "\nsegment_000001.ts\n";
        const auto parsed = parse_hls_playlist(text);
        ASSERT_EQ(parsed.size(), 1u) << c.extinf;
        EXPECT_EQ(parsed[0].duration_ms, c.expected_ms) << c.extinf;
    }
}

TEST(ParseHlsPlaylist, PendingDurationBelongsToTheNextEntryOnly) {
    // A failed tag clears an earlier pending duration; an entry consumes it.
    EXPECT_EQ(parse_hls_playlist("#EXTINF:3,\n#EXTINF:x,\na.ts\nb.ts\n#EXTINF:2,\n#EXTINF:7,\nc.ts\n"),
              entries({{"a.ts", 5000}, {"b.ts", 5000}, {"c.ts", 7000}}));
}

TEST(ParseHlsPlaylist, LinesAndNames) {
    // CRLF, surrounding white space, blank lines and comments.
    EXPECT_EQ(parse_hls_playlist("#EXTM3U\r\n\r\n  #EXTINF:2.5,\r\n   segment_000003.ts  \r\n# comment\r\n"),
              entries({{"segment_000003.ts", 2500}}));
    // Only the file-name component of a URI line names the entry.
    EXPECT_EQ(parse_hls_playlist("#EXTINF:1,\nhttp://127.0.0.1:9/abc/segment_000004.ts\n"
                                 "#EXTINF:1,\nsub\\dir\\segment_000005.ts\n"
                                 "#EXTINF:1,\n./segment_000006.ts\n"
                                 "#EXTINF:1,\nfolder/\n"),
              entries({{"segment_000004.ts", 1000},
                       {"segment_000005.ts", 1000},
                       {"segment_000006.ts", 1000},
                       {"folder", 1000}}));
    // Without a usable last component the whole line is the name.
    EXPECT_EQ(parse_hls_playlist("a/..\n.\n/\n"), entries({{"a/..", 5000}, {".", 5000}, {"/", 5000}}));
    EXPECT_TRUE(parse_hls_playlist("").empty());
    EXPECT_TRUE(parse_hls_playlist("#EXTM3U\n#EXT-X-ENDLIST\n").empty());
    // A last line without a line break still counts.
    EXPECT_EQ(parse_hls_playlist("#EXTINF:1,\nsegment_000001.ts"), entries({{"segment_000001.ts", 1000}}));
}

TEST(SegmentNumberFromName, Table) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> expected;
    };
    const Case cases[] = {
        {"segment_000042.ts", 42},
        {"segment_000000.ts", 0},
        {"segment_7.ts", 7},
        {"segment_1234567.ts", 1234567},
        {"segment_+5.ts", 5},
        {"segment_-5.ts", -5},
        {"segment_9223372036854775807.ts", std::numeric_limits<std::int64_t>::max()},
        {"segment_9223372036854775808.ts", std::nullopt},  // overflow
        {"segment_42", 42},                                 // no extension: the whole name is the stem
        {"segment_42.ts.tmp", std::nullopt},                // the stem keeps ".ts"
        {"segment_.ts", std::nullopt},
        {"segment_", std::nullopt},
        {"segment_4a2.ts", std::nullopt},
        {"segment_ 42.ts", std::nullopt},
        {"segment_-.ts", std::nullopt},
        {"segment_+.ts", std::nullopt},
        {"segment_+-1.ts", std::nullopt},
        {"Segment_42.ts", std::nullopt},
        {"chunk_42.ts", std::nullopt},
        {".ts", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(segment_number_from_name(c.name), c.expected) << c.name;
}

}  // namespace
}  // namespace tarvo
