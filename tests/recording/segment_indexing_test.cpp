#include "recording/segment_indexing.hpp"

#include "database/segments.hpp"
#include "recording/support/recording_fixture.hpp"
#include "support/foreign_write_lock.hpp"
#include "support/process_probe.hpp"
#include "support/recorded_segments.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

namespace tarvo::testing {
namespace {

using nlohmann::json;

// The segment files here are not media, and FFprobe cannot be started (the tool folder holds
// an "ffprobe" that is not executable): every duration comes from the playlist, as when
// FFprobe is missing, and a file counts as whole when it is whole MPEG-TS packets.
class SegmentIndexingTest : public RecordingFixture {
protected:
    SegmentIndexingTest() {
        const std::filesystem::path tools = dir_.path() / "tools";
        std::filesystem::create_directories(tools);
        std::ofstream(tools / "ffprobe") << "not a program\n";
        ToolPaths paths;
        paths.dirs.push_back(tools);
        tools_ = std::make_shared<const ToolPaths>(paths);
    }

    SharedToolPaths tools_;

    Status pass() { return run(index_completed_segments(app_, project_, session_id_, tools_)); }

    void write_playlist(const std::string& text) const { write_recording_file("live.m3u8", text); }

    std::vector<Segment> rows() const { return list_segments(project_.database_path).value(); }

    // A tool folder `name` whose "ffprobe" is the given bash script: the tools for one test.
    SharedToolPaths tools_with_ffprobe(const std::string& name, const std::string& script) const {
        const std::filesystem::path folder = dir_.path() / name;
        std::filesystem::create_directories(folder);
        write_script(folder / "ffprobe", "#!/bin/bash\n" + script);
        ToolPaths paths;
        paths.dirs.push_back(folder);
        return std::make_shared<const ToolPaths>(paths);
    }

    // An FFprobe in `folder` that holds the measuring of `segment` (touching "probing" there)
    // until the test creates "go" there, and fails as a missing one would otherwise (durations
    // from the playlist).
    static std::string holding_ffprobe(const std::filesystem::path& folder, const std::string& segment) {
        return "case \"${@: -1}\" in *" + segment + ")\n"
               "  touch \"" + folder.string() + "/probing\"\n"
               "  while [ ! -e \"" + folder.string() + "/go\" ]; do sleep 0.05; done;;\n"
               "esac\n"
               "exit 1\n";
    }

    // An FFprobe that counts its runs per segment in `folder` (<name>.runs); the real one does the work.
    static std::string counting_ffprobe(const std::filesystem::path& folder) {
        return "name=$(basename \"${@: -1}\" .ts); runs=\"" + folder.string() + "/$name.runs\"\n"
               "n=$(cat \"$runs\" 2>/dev/null || echo 0); echo $((n + 1)) > \"$runs\"\n"
               "exec ffprobe \"$@\"\n";
    }

    // Whether `done` holds within a minute.
    static bool waited_for(const std::function<bool()>& done) {
        for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             std::chrono::steady_clock::now() < until;) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return done();
    }
};

TEST_F(SegmentIndexingTest, NoPlaylistYetIsNoError) {
    EXPECT_TRUE(pass().ok());
    EXPECT_TRUE(rows().empty());
    EXPECT_TRUE(events_->take().empty());
}

TEST_F(SegmentIndexingTest, IndexesFinishedEntriesAndAnnouncesEach) {
    write_recording_file("segment_000000.ts", std::string(5 * 188, 'a'));
    write_recording_file("segment_000001.ts", std::string(13 * 188, 'b'));
    // The third entry's file is not there yet: a later pass takes it.
    write_playlist("#EXTM3U\n#EXTINF:6.000000,\nsegment_000000.ts\n#EXTINF:4.004,\nsegment_000001.ts\n"
                   "#EXTINF:6.0,\nsegment_000002.ts\n");
    ASSERT_TRUE(pass().ok());

    const auto indexed = rows();
    ASSERT_EQ(indexed.size(), 2u);
    EXPECT_EQ(indexed[0].file_path, "recording/segment_000000.ts");
    EXPECT_EQ(indexed[0].sequence_number, 0);
    EXPECT_EQ(indexed[0].timeline_start_ms, 0);
    EXPECT_EQ(indexed[0].duration_ms, 6000);
    EXPECT_EQ(indexed[0].file_size_bytes, 940);
    EXPECT_EQ(indexed[0].status, "complete");
    EXPECT_EQ(indexed[0].recording_session_id, session_id_);
    EXPECT_EQ(indexed[1].timeline_start_ms, 6000);
    EXPECT_EQ(indexed[1].duration_ms, 4004);

    // Each row is announced, then the recording state follows with the new figures.
    const auto sent = events_->take();
    std::vector<std::string> names;
    for (const auto& e : sent) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"segment-completed", "recording-update", "recording-elapsed",
                                               "disk-usage-changed", "segment-completed", "recording-update",
                                               "recording-elapsed", "disk-usage-changed"}));
    EXPECT_EQ(sent[0].payload["filePath"], "recording/segment_000000.ts");
    EXPECT_EQ(sent[0].payload["id"], indexed[0].id);
    EXPECT_EQ(sent[1].payload["status"], "recording");
    EXPECT_EQ(sent[1].payload["message"], nullptr);
    EXPECT_EQ(sent[1].payload["elapsedMs"], 6000);
    EXPECT_EQ(sent[5].payload["elapsedMs"], 10004);
    EXPECT_EQ(sent[5].payload["diskUsageBytes"], 3384);

    // An unchanged playlist: nothing new, nothing sent. Then the late file arrives.
    ASSERT_TRUE(pass().ok());
    EXPECT_TRUE(events_->take().empty());
    write_recording_file("segment_000002.ts", std::string(188, 'c'));
    ASSERT_TRUE(pass().ok());
    ASSERT_EQ(rows().size(), 3u);
    EXPECT_EQ(rows()[2].timeline_start_ms, 10004);
    EXPECT_EQ(events_->take().size(), 4u);
}

TEST_F(SegmentIndexingTest, NewSegmentsStartAfterTheLastGap) {
    // Segments end at 55000, a reconnect gap ends at 62000.
    Segment old;
    old.id = "old";
    old.recording_session_id = session_id_;
    old.sequence_number = 3;
    old.file_path = "recording/segment_000003.ts";
    old.timeline_start_ms = 50000;
    old.duration_ms = 5000;
    old.file_size_bytes = 1;
    old.status = "complete";
    old.created_at_utc = "2026-12-13T09:00:00+00:00";
    ASSERT_TRUE(insert_segment(project_.database_path, old).ok());
    TimelineGap gap{"gap", project_.project.id, 55000, 62000, "stream disconnected during reconnection"};
    ASSERT_TRUE(insert_timeline_gap(project_.database_path, gap).ok());

    // Numbers jump after a segmenter restart: they are taken from the names as they are.
    write_recording_file("segment_000007.ts", "x");
    write_recording_file("segment_000009.ts", "y");
    write_playlist("#EXTINF:5,\nsegment_000003.ts\n#EXT-X-DISCONTINUITY\n#EXTINF:6,\nsegment_000007.ts\n"
                   "#EXTINF:4,\nsegment_000009.ts\n");
    ASSERT_TRUE(pass().ok());
    const auto indexed = rows();
    ASSERT_EQ(indexed.size(), 3u);
    EXPECT_EQ(indexed[1].sequence_number, 7);
    EXPECT_EQ(indexed[1].timeline_start_ms, 62000);
    EXPECT_EQ(indexed[2].sequence_number, 9);
    EXPECT_EQ(indexed[2].timeline_start_ms, 68000);
}

TEST_F(SegmentIndexingTest, PlaylistDurationsAndNamesTable) {
    for (const char* name : {"segment_000001.ts", "segment_000002.ts", "segment_000003.ts", "segment_000004.ts",
                             "chunk-a.ts", "chunk-b.ts"}) {
        write_recording_file(name, "data");
    }
    write_playlist(
        "#EXTINF:4.004,\nsegment_000001.ts\n"
        "segment_000002.ts\n"                        // no tag: 5000
        "#EXTINF: 4.004,\nsegment_000003.ts\n"       // a space before the number: 5000
        "#EXTINF:0.0004,\nhttp://127.0.0.1:1/x/segment_000004.ts\n"  // below 1 ms: 1; only the file name counts
        "#EXTINF:2,\nchunk-a.ts\n"                   // no number in the name: the next free one
        "#EXTINF:2,\nchunk-b.ts\n");
    ASSERT_TRUE(pass().ok());
    std::map<std::string, Segment> by_path;
    for (const Segment& s : rows()) by_path[s.file_path] = s;
    ASSERT_EQ(by_path.size(), 6u);
    EXPECT_EQ(by_path["recording/segment_000001.ts"].duration_ms, 4004);
    EXPECT_EQ(by_path["recording/segment_000002.ts"].duration_ms, 5000);
    EXPECT_EQ(by_path["recording/segment_000003.ts"].duration_ms, 5000);
    EXPECT_EQ(by_path["recording/segment_000004.ts"].duration_ms, 1);
    EXPECT_EQ(by_path["recording/chunk-a.ts"].sequence_number, 5);
    EXPECT_EQ(by_path["recording/chunk-b.ts"].sequence_number, 6);
}

// What a disk that filled up leaves behind (segment files FFmpeg could not finish) is listed
// as "incomplete" with the playlist's length, never as a complete segment with a made-up
// length; a whole segment is measured by FFprobe as before.
TEST_F(SegmentIndexingTest, SegmentsThatAreNotWholeAreIndexedAsIncomplete) {
    const std::filesystem::path source = generated_source({.seconds = 6});
    segment_like_the_recorder(recording_dir(), source);
    std::ifstream in(recording_dir() / "segment_000000.ts", std::ios::binary);
    const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(whole.size(), 3u * 4096u);
    // Whole packets of bytes no reader makes sense of (no sync byte where a packet begins).
    std::string noise(40 * 188, '\0');
    std::uint32_t seed = 12345;
    for (std::size_t i = 0; i < noise.size(); ++i) {
        seed = seed * 1103515245u + 12345u;
        noise[i] = static_cast<char>(i % 188 == 0 ? 0 : (seed >> 16) & 0xff);
    }
    struct Case {
        std::string name;
        std::string content;
        std::string status;
    };
    const std::vector<Case> cases = {
        {"segment_000001.ts", "", "incomplete"},                      // empty
        {"segment_000002.ts", whole.substr(0, 4096), "incomplete"},    // one block written
        {"segment_000003.ts", whole.substr(0, 3 * 4096), "incomplete"},  // cut in a packet
        {"segment_000004.ts", noise, "incomplete"},                   // FFprobe cannot read it
        {"segment_000005.ts", whole, "complete"},
    };
    std::string playlist = "#EXTM3U\n#EXTINF:6.000000,\nsegment_000000.ts\n";
    for (const Case& c : cases) {
        write_recording_file(c.name, c.content);
        playlist += "#EXTINF:6.000000,\n" + c.name + "\n";
    }
    write_playlist(playlist);

    // FFprobe from PATH, as a recording has it.
    ASSERT_TRUE(run(index_completed_segments(app_, project_, session_id_, std::make_shared<const ToolPaths>())).ok());
    const auto indexed = rows();
    ASSERT_EQ(indexed.size(), 6u);
    EXPECT_EQ(indexed[0].status, "complete");
    EXPECT_NEAR(static_cast<double>(indexed[0].duration_ms), 6000.0, 150.0);
    std::int64_t next_start = indexed[0].duration_ms;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Segment& row = indexed[i + 1];
        EXPECT_EQ(row.file_path, "recording/" + cases[i].name);
        EXPECT_EQ(row.status, cases[i].status) << cases[i].name;
        EXPECT_EQ(row.file_size_bytes, static_cast<std::int64_t>(cases[i].content.size())) << cases[i].name;
        if (cases[i].status == "incomplete") {
            EXPECT_EQ(row.duration_ms, 6000) << cases[i].name;
        }
        EXPECT_EQ(row.timeline_start_ms, next_start) << cases[i].name;
        next_start += row.duration_ms;
    }
}

// Only the file can make a segment "incomplete": an FFprobe run that a signal or a lack of
// memory ended says nothing of it, so it is measured again, and one that never gets through
// leaves the playlist's length on a complete row.
TEST_F(SegmentIndexingTest, AMeasureEndedForAnotherReasonIsTriedAgain) {
    segment_like_the_recorder(recording_dir(), generated_source({.seconds = 6}));
    std::ifstream in(recording_dir() / "segment_000000.ts", std::ios::binary);
    const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::filesystem::path tools = dir_.path() / "flaky-tools";
    std::filesystem::create_directories(tools);
    // Counts its runs per segment, then acts as the case says; the real FFprobe otherwise.
    write_script(tools / "ffprobe", "#!/bin/bash\n"
                                    "name=$(basename \"${@: -1}\" .ts); runs=\"" + tools.string() + "/$name.runs\"\n"
                                    "n=$(cat \"$runs\" 2>/dev/null || echo 0); echo $((n + 1)) > \"$runs\"\n"
                                    "case \"$name:$n\" in\n"
                                    "  segment_000001:0) kill -KILL $$ ;;\n"
                                    "  segment_000002:0) echo \"-12,Cannot allocate memory\"; exit 1 ;;\n"
                                    "  segment_000003:*) kill -KILL $$ ;;\n"
                                    "esac\n"
                                    "exec ffprobe \"$@\"\n");
    ToolPaths paths;
    paths.dirs.push_back(tools);
    for (const char* name : {"segment_000001.ts", "segment_000002.ts", "segment_000003.ts"}) {
        write_recording_file(name, whole);
    }
    write_playlist("#EXTM3U\n#EXTINF:6.000000,\nsegment_000000.ts\n#EXTINF:6.000000,\nsegment_000001.ts\n"
                   "#EXTINF:6.000000,\nsegment_000002.ts\n#EXTINF:6.500000,\nsegment_000003.ts\n"
                   "#EXTINF:6.000000,\nsegment_000004.ts\n");
    write_recording_file("segment_000004.ts", whole);
    ASSERT_TRUE(run(index_completed_segments(app_, project_, session_id_, std::make_shared<const ToolPaths>(paths))).ok());

    const auto indexed = rows();
    ASSERT_EQ(indexed.size(), 5u);
    const std::int64_t measured = indexed[0].duration_ms;
    EXPECT_NE(measured, 6000);
    struct Expected {
        const char* what;
        std::int64_t duration_ms;
    };
    const Expected expected[] = {{"measured at once", measured},
                                 {"killed by a signal once", measured},
                                 {"out of memory once", measured},
                                 {"killed on every run: the playlist's length", 6500},
                                 {"measured at once", measured}};
    for (std::size_t i = 0; i < indexed.size(); ++i) {
        EXPECT_EQ(indexed[i].status, "complete") << indexed[i].file_path << ": " << expected[i].what;
        EXPECT_EQ(indexed[i].duration_ms, expected[i].duration_ms) << indexed[i].file_path << ": " << expected[i].what;
    }
}

// A stream that dropped with its sound ended 0.3 s before its pictures: the segmenter's last
// segment (from the key frame at 6 s) holds pictures only. The segment before it is measured
// to the end of its pictures, where the last one begins, not to the end of its sound, whether
// the two are indexed in one pass or (as at the real pace of a stream) the last one a pass
// later.
class PicturesOnlyEnd : public SegmentIndexingTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PicturesOnlyEnd, TheSegmentBeforeIsMeasuredToItsPictures) {
    const bool later_pass = GetParam();
    const std::filesystem::path whole = generated_source({.seconds = 12});
    const std::filesystem::path dropped = dir_.path() / "dropped.ts";
    run_program({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-t", "6.4", "-i", whole.string(),
                 "-t", "5.7", "-i", whole.string(), "-map", "0:v", "-map", "1:a", "-c", "copy", "-f", "mpegts",
                 dropped.string()});
    segment_like_the_recorder(recording_dir(), dropped);
    std::ifstream in(recording_dir() / "live.m3u8");
    const std::string playlist((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t first_entry_end = playlist.find("segment_000000.ts\n");
    ASSERT_NE(first_entry_end, std::string::npos) << playlist;
    ASSERT_NE(playlist.find("segment_000001.ts\n#EXT-X-ENDLIST"), std::string::npos) << playlist;
    const auto real_ffprobe = std::make_shared<const ToolPaths>();
    if (later_pass) {
        // The first segment is listed alone while the stream still runs.
        write_playlist(playlist.substr(0, first_entry_end + std::string("segment_000000.ts\n").size()));
        ASSERT_TRUE(run(index_completed_segments(app_, project_, session_id_, real_ffprobe)).ok());
        ASSERT_EQ(rows().size(), 1u);
        write_playlist(playlist);
    }
    ASSERT_TRUE(run(index_completed_segments(app_, project_, session_id_, real_ffprobe)).ok());

    const auto indexed = rows();
    ASSERT_EQ(indexed.size(), 2u);
    // 180 pictures at 30 a second; its sound ends at 5.7 s.
    EXPECT_NEAR(static_cast<double>(indexed[0].duration_ms), 6000.0, 2.0);
    EXPECT_EQ(indexed[1].timeline_start_ms, indexed[0].duration_ms);
    EXPECT_NEAR(static_cast<double>(indexed[1].duration_ms), 400.0, 2.0);

    // The window hears every row with the length it ends with: a row lengthened a pass after it was
    // announced is announced again.
    std::map<std::string, std::int64_t> announced;
    for (const auto& event : events_->take()) {
        if (event.name == "segment-completed") announced[event.payload["id"].get<std::string>()] = event.payload["durationMs"].get<std::int64_t>();
    }
    EXPECT_EQ(announced[indexed[0].id], indexed[0].duration_ms);
    EXPECT_EQ(announced[indexed[1].id], indexed[1].duration_ms);
}

INSTANTIATE_TEST_SUITE_P(SegmentIndexingTest, PicturesOnlyEnd, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return param.param ? "TheLastOneAPassLater" : "BothInOnePass";
                         });

// The passes of a recording carry what they read: each reads only what is new in the playlist,
// and one over a playlist that did not change reads nothing at all, not even the database.
// Whatever the playlist goes through (entries waiting for their files, lines appended, the list
// written anew by a new segmenter run or a repair), every entry is indexed once, in order.
TEST_F(SegmentIndexingTest, PassesThatCarryWhatTheyReadIndexEveryEntryOnce) {
    const auto state = std::make_shared<IndexingState>();
    const auto carried_pass = [&] {
        return run(index_completed_segments(app_, project_, session_id_, tools_, nullptr, nullptr, state));
    };
    const auto names = [&] {
        std::vector<std::string> found;
        for (const Segment& row : rows()) found.push_back(std::filesystem::path(row.file_path).filename().string());
        return found;
    };
    const std::string head = "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-TARGETDURATION:6\n#EXT-X-PLAYLIST-TYPE:EVENT\n";
    const auto entry = [](int n) { return "#EXTINF:6.000000,\nsegment_00000" + std::to_string(n) + ".ts\n"; };
    const auto file = [&](int n) { write_recording_file("segment_00000" + std::to_string(n) + ".ts", "data"); };

    file(0);
    file(1);
    write_playlist(head + entry(0) + entry(1) + entry(2));
    ASSERT_TRUE(carried_pass().ok());
    EXPECT_EQ(names(), (std::vector<std::string>{"segment_000000.ts", "segment_000001.ts"}));

    // Nothing new: the pass does not even open the database (with it moved away, opening it would
    // make a new, empty one).
    const std::filesystem::path database = project_.database_path;
    std::filesystem::rename(database, database.string() + ".away");
    Status idle = carried_pass();
    const bool touched = std::filesystem::exists(database);
    std::filesystem::remove(database);
    std::filesystem::rename(database.string() + ".away", database);
    EXPECT_TRUE(idle.ok()) << idle.error().display();
    EXPECT_FALSE(touched) << "a pass over an unchanged playlist opened the database";
    events_->take();

    struct Step {
        const char* what;
        std::function<void()> change;
        std::vector<std::string> expected;
    };
    const std::vector<Step> steps = {
        {"the waiting entry's file arrives, the playlist unchanged", [&] { file(2); },
         {"segment_000000.ts", "segment_000001.ts", "segment_000002.ts"}},
        {"an entry appended, and the end of the list",
         [&] {
             file(3);
             write_playlist(head + entry(0) + entry(1) + entry(2) + entry(3) + "#EXT-X-ENDLIST\n");
         },
         {"segment_000000.ts", "segment_000001.ts", "segment_000002.ts", "segment_000003.ts"}},
        {"a new segmenter run writes the list anew and goes on",
         [&] {
             file(4);
             write_playlist(head + entry(0) + entry(1) + entry(2) + entry(3) + "#EXT-X-DISCONTINUITY\n" + entry(4));
         },
         {"segment_000000.ts", "segment_000001.ts", "segment_000002.ts", "segment_000003.ts", "segment_000004.ts"}},
        {"a shorter list in its place, with one entry not indexed yet",
         [&] {
             file(5);
             write_playlist(head + entry(4) + entry(5));
         },
         {"segment_000000.ts", "segment_000001.ts", "segment_000002.ts", "segment_000003.ts", "segment_000004.ts",
          "segment_000005.ts"}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        ASSERT_TRUE(carried_pass().ok());
        EXPECT_EQ(names(), step.expected);
        // Each row once, back to back on the timeline.
        std::int64_t end = 0;
        for (const Segment& row : rows()) {
            EXPECT_EQ(row.timeline_start_ms, end) << row.file_path;
            end = row.timeline_start_ms + row.duration_ms;
        }
    }
    std::size_t announced = 0;
    for (const auto& event : events_->take()) announced += event.name == "segment-completed" ? 1 : 0;
    EXPECT_EQ(announced, 4u);
}

TEST_F(SegmentIndexingTest, ADuplicateSequenceIsNeitherInsertedNorAnnounced) {
    write_recording_file("segment_000001.ts", "a");
    write_recording_file("segment_1.ts", "b");
    write_recording_file("segment_000002.ts", "c");
    write_playlist("#EXTINF:6,\nsegment_000001.ts\n#EXTINF:6,\nsegment_1.ts\n#EXTINF:4,\nsegment_000002.ts\n");
    ASSERT_TRUE(pass().ok());
    const auto indexed = rows();
    ASSERT_EQ(indexed.size(), 2u);
    EXPECT_EQ(indexed[0].file_path, "recording/segment_000001.ts");
    // The cursor did not move for the refused entry.
    EXPECT_EQ(indexed[1].file_path, "recording/segment_000002.ts");
    EXPECT_EQ(indexed[1].timeline_start_ms, 6000);
    EXPECT_EQ(events_->take().size(), 8u);
}

TEST_F(SegmentIndexingTest, APlaylistThatIsNotUtf8FailsThePass) {
    const char* invalid[] = {
        "\xff\xfe",          // bytes that never occur
        "\xc0\x80",          // an overlong form
        "\xed\xa0\x80",     // a surrogate
        "\xf4\x90\x80\x80",  // above U+10FFFF
        "\xe2\x82",          // cut short
    };
    for (const char* bytes : invalid) {
        write_playlist(std::string("#EXTM3U\n# ") + bytes + "\n");
        Status result = pass();
        ASSERT_FALSE(result.ok()) << bytes;
        EXPECT_EQ(result.error().display(), "I/O error: stream did not contain valid UTF-8");
    }
    EXPECT_TRUE(rows().empty());

    // Non-ASCII text is fine, in comments and in names.
    write_recording_file("segment_000000_\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80.ts", "a");
    write_playlist("#EXTM3U\n# caf\xc3\xa9\n#EXTINF:2,\nsegment_000000_\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80.ts\n");
    ASSERT_TRUE(pass().ok());
    ASSERT_EQ(rows().size(), 1u);
}

// While another program holds the database, the passes cannot write the rows of what they
// measured: the segments wait measured, and FFprobe runs once for each however long the lock
// lasts, the recording's last pass included. Once it goes they are placed in playlist order.
TEST_F(SegmentIndexingTest, SegmentsMeasuredWhileTheDatabaseIsHeldAreMeasuredOnce) {
    segment_like_the_recorder(recording_dir(), generated_source({.seconds = 12}));
    const std::filesystem::path tools = dir_.path() / "counting-tools";
    const SharedToolPaths counting = tools_with_ffprobe("counting-tools", counting_ffprobe(tools));
    std::vector<std::string> names;
    {
        std::ifstream in(recording_dir() / "live.m3u8");
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (const PlaylistEntry& entry : parse_hls_playlist(text)) names.push_back(entry.name);
    }
    ASSERT_GE(names.size(), 2u);
    const auto runs = [&] {
        std::map<std::string, int> counted;
        for (const std::string& name : names) {
            std::ifstream in(tools / (std::filesystem::path(name).stem().string() + ".runs"));
            int n = 0;
            in >> n;
            counted[name] = n;
        }
        return counted;
    };
    std::map<std::string, int> once;
    for (const std::string& name : names) once[name] = 1;

    ForeignWriteLock lock(project_.database_path);
    const auto state = std::make_shared<IndexingState>();
    const Signal stop(runtime_.executor());
    auto body = run_segment_reconciliation(app_, project_, session_id_, counting, stop, std::chrono::milliseconds(20),
                                           nullptr, nullptr, state);
    TaskHandle task = spawn_task(runtime_, std::move(body), "reconciliation");
    // Every segment measured, then many more passes.
    const auto all_measured = [&] {
        const std::map<std::string, int> counted = runs();
        return std::all_of(counted.begin(), counted.end(), [](const auto& entry) { return entry.second > 0; });
    };
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !all_measured() && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    stop.fire();
    task.join_blocking();
    EXPECT_EQ(runs(), once);
    EXPECT_EQ(state->measured.size(), names.size());

    // The last pass has them still, measured.
    MeasuredSegments last = run(measure_new_segments(project_, counting, *state));
    EXPECT_FALSE(last.error);
    ASSERT_EQ(last.segments.size(), names.size());
    EXPECT_EQ(runs(), once);
    lock.release();
    PlacedSegments placed = place_segments(project_, session_id_, last.segments, nullptr, nullptr, *state);
    EXPECT_FALSE(placed.error);
    EXPECT_TRUE(state->measured.empty());

    const auto indexed = rows();
    ASSERT_EQ(indexed.size(), names.size());
    std::int64_t next_start = 0;
    for (std::size_t i = 0; i < indexed.size(); ++i) {
        EXPECT_EQ(indexed[i].file_path, "recording/" + names[i]);
        EXPECT_EQ(indexed[i].timeline_start_ms, next_start);
        next_start += indexed[i].duration_ms;
    }
    EXPECT_EQ(runs(), once);
}

// A segment finished while a pass was measuring the one before is indexed by a pass right
// after it, not a whole period later.
TEST_F(SegmentIndexingTest, APassThatIndexedSomethingIsFollowedAtOnce) {
    const std::filesystem::path tools = dir_.path() / "held-tools";
    const SharedToolPaths held = tools_with_ffprobe("held-tools", holding_ffprobe(tools, "segment_000000.ts"));
    write_recording_file("segment_000000.ts", std::string(5 * 188, 'a'));
    write_playlist("#EXTM3U\n#EXTINF:6.000000,\nsegment_000000.ts\n");

    const Signal stop(runtime_.executor());
    auto body = run_segment_reconciliation(app_, project_, session_id_, held, stop, std::chrono::minutes(10));
    TaskHandle task = spawn_task(runtime_, std::move(body), "reconciliation");
    ASSERT_TRUE(waited_for([&] { return std::filesystem::exists(tools / "probing"); }));
    write_recording_file("segment_000001.ts", std::string(5 * 188, 'b'));
    write_playlist("#EXTM3U\n#EXTINF:6.000000,\nsegment_000000.ts\n#EXTINF:6.000000,\nsegment_000001.ts\n");
    std::ofstream(tools / "go").put('\n');
    EXPECT_TRUE(waited_for([&] { return rows().size() == 2; })) << "the second segment waits for the next period";
    stop.fire();
    task.join_blocking();
    const auto indexed = rows();
    ASSERT_EQ(indexed.size(), 2u);
    EXPECT_EQ(indexed[0].file_path, "recording/segment_000000.ts");
    EXPECT_EQ(indexed[1].file_path, "recording/segment_000001.ts");
}

// FFmpeg renames each version of the playlist into place: a pass starts then, not at the next
// tick (on a far share the tick alone adds up to a period to each segment's wait for its row).
TEST_F(SegmentIndexingTest, AReplacedPlaylistStartsAPassBeforeTheTick) {
    const Signal stop(runtime_.executor());
    auto body = run_segment_reconciliation(app_, project_, session_id_, tools_, stop, std::chrono::minutes(10));
    TaskHandle task = spawn_task(runtime_, std::move(body), "reconciliation");
    const auto replace_playlist = [&](const std::string& text) {
        write_recording_file("live.m3u8.tmp", text);
        std::filesystem::rename(recording_dir() / "live.m3u8.tmp", recording_dir() / "live.m3u8");
    };
    // The first pass, at once, finds no playlist; each later one comes with a new version.
    std::string text = "#EXTM3U\n";
    for (int n = 0; n < 3; ++n) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const std::string name = "segment_00000" + std::to_string(n) + ".ts";
        write_recording_file(name, std::string(5 * 188, 'a'));
        text += "#EXTINF:6.000000,\n" + name + "\n";
        replace_playlist(text);
        const bool indexed = waited_for([&] { return rows().size() == static_cast<std::size_t>(n + 1); });
        EXPECT_TRUE(indexed) << "segment " << n << " waits for the next tick";
        if (!indexed) break;
    }
    stop.fire();
    task.join_blocking();
    const auto indexed_rows = rows();
    ASSERT_EQ(indexed_rows.size(), 3u);
    for (std::size_t i = 0; i < indexed_rows.size(); ++i) {
        EXPECT_EQ(indexed_rows[i].file_path, "recording/segment_00000" + std::to_string(i) + ".ts");
        EXPECT_EQ(indexed_rows[i].timeline_start_ms, static_cast<std::int64_t>(i) * 6000);
    }
}

// A pass that finds several segments (a far share fell behind) writes each one's row once it is
// measured, in order, not all of them after the last one's FFprobe run.
TEST_F(SegmentIndexingTest, RowsAreWrittenAsTheirSegmentsAreMeasured) {
    const std::filesystem::path tools = dir_.path() / "held-tools";
    const SharedToolPaths held = tools_with_ffprobe("held-tools", holding_ffprobe(tools, "segment_000002.ts"));
    std::string text = "#EXTM3U\n";
    for (int n = 0; n < 4; ++n) {
        const std::string name = "segment_00000" + std::to_string(n) + ".ts";
        write_recording_file(name, std::string(5 * 188, 'a'));
        text += "#EXTINF:" + std::to_string(4 + n) + ".000000,\n" + name + "\n";
    }
    write_playlist(text);

    const Signal stop(runtime_.executor());
    auto body = run_segment_reconciliation(app_, project_, session_id_, held, stop, std::chrono::minutes(10));
    TaskHandle task = spawn_task(runtime_, std::move(body), "reconciliation");
    ASSERT_TRUE(waited_for([&] { return std::filesystem::exists(tools / "probing"); }));
    EXPECT_TRUE(waited_for([&] { return rows().size() == 2; })) << "the measured rows wait for the pass's end";
    std::vector<std::string> told;
    for (const auto& event : events_->take()) {
        if (event.name == "segment-completed") told.push_back(event.payload["filePath"].get<std::string>());
    }
    EXPECT_EQ(told, (std::vector<std::string>{"recording/segment_000000.ts", "recording/segment_000001.ts"}));
    std::ofstream(tools / "go").put('\n');
    EXPECT_TRUE(waited_for([&] { return rows().size() == 4; }));
    stop.fire();
    task.join_blocking();
    const auto indexed = rows();
    ASSERT_EQ(indexed.size(), 4u);
    std::int64_t next_start = 0;
    for (std::size_t i = 0; i < indexed.size(); ++i) {
        EXPECT_EQ(indexed[i].file_path, "recording/segment_00000" + std::to_string(i) + ".ts");
        EXPECT_EQ(indexed[i].timeline_start_ms, next_start);
        EXPECT_EQ(indexed[i].duration_ms, static_cast<std::int64_t>(4 + i) * 1000);
        next_start += indexed[i].duration_ms;
    }
}

// FFmpeg renames each segment into the folder a while before the playlist that lists it (on a
// far share about a second): it is measured then, and the pass that finds the entry takes that
// measure instead of running FFprobe again. The rows are those of a plain pass.
TEST_F(SegmentIndexingTest, ASegmentIsMeasuredAsItComesAndNotAgain) {
    const std::filesystem::path staging = dir_.path() / "staging";
    std::filesystem::create_directories(staging);
    segment_like_the_recorder(staging, generated_source({.seconds = 12}));
    const std::vector<std::pair<std::string, std::int64_t>> entries = playlist_durations(staging / "live.m3u8");
    ASSERT_GE(entries.size(), 2u);
    const std::filesystem::path tools = dir_.path() / "counting-tools";
    const SharedToolPaths counting = tools_with_ffprobe("counting-tools", counting_ffprobe(tools));
    const auto runs = [&](const std::string& name) {
        std::ifstream in(tools / (std::filesystem::path(name).stem().string() + ".runs"));
        int n = 0;
        in >> n;
        return n;
    };

    const Signal stop(runtime_.executor());
    auto body = run_segment_reconciliation(app_, project_, session_id_, counting, stop, std::chrono::minutes(10));
    TaskHandle task = spawn_task(runtime_, std::move(body), "reconciliation");
    // The folder is followed once the task has begun (FFmpeg's first segment comes seconds later).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:0\n";
    for (std::size_t n = 0; n < entries.size(); ++n) {
        const std::string& name = entries[n].first;
        std::filesystem::rename(staging / name, recording_dir() / name);
        const bool measured = waited_for([&] { return runs(name) > 0; });
        EXPECT_TRUE(measured) << name << " is measured only once the playlist lists it";
        if (!measured) break;
        text += fmt::format("#EXTINF:{:.6f},\n{}\n", static_cast<double>(entries[n].second) / 1000.0, name);
        write_recording_file("live.m3u8.tmp", text);
        std::filesystem::rename(recording_dir() / "live.m3u8.tmp", recording_dir() / "live.m3u8");
        const bool indexed = waited_for([&] { return rows().size() == n + 1; });
        EXPECT_TRUE(indexed) << name;
        if (!indexed) break;
    }
    stop.fire();
    task.join_blocking();
    const auto indexed = rows();
    ASSERT_EQ(indexed.size(), entries.size());
    std::int64_t next_start = 0;
    for (std::size_t i = 0; i < indexed.size(); ++i) {
        EXPECT_EQ(indexed[i].file_path, "recording/" + entries[i].first);
        EXPECT_EQ(indexed[i].status, "complete");
        EXPECT_EQ(indexed[i].timeline_start_ms, next_start);
        // FFprobe's length, within a frame of the segmenter's.
        EXPECT_NEAR(static_cast<double>(indexed[i].duration_ms), static_cast<double>(entries[i].second), 40.0);
        next_start += indexed[i].duration_ms;
        EXPECT_EQ(runs(entries[i].first), 1) << entries[i].first;
    }
}

TEST_F(SegmentIndexingTest, ReconciliationRetriesAFailedPassAndStopsOnItsSignal) {
    // An unreadable playlist (a folder in its place) fails every pass, and every failure is
    // reported as "process-error", until it is fixed.
    std::filesystem::create_directories(recording_dir() / "live.m3u8");
    const Signal stop(runtime_.executor());
    auto body = run_segment_reconciliation(app_, project_, session_id_, tools_, stop, std::chrono::milliseconds(50));
    TaskHandle task = spawn_task(runtime_, std::move(body), "reconciliation");
    while (events_->names().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::filesystem::remove(recording_dir() / "live.m3u8");
    write_recording_file("segment_000000.ts", "a");
    write_playlist("#EXTINF:6,\nsegment_000000.ts\n");
    while (rows().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop.fire();
    task.join_blocking();

    const auto sent = events_->take();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0].name, "process-error");
    EXPECT_EQ(sent[0].payload["status"], "recording");
    EXPECT_EQ(sent[0].payload["message"].get<std::string>().rfind("Could not index a completed segment: I/O error: ", 0),
              0u)
        << sent[0].payload.dump();
    EXPECT_EQ(sent[1].name, "process-error");
    EXPECT_EQ(sent.back().name, "disk-usage-changed");
}

}  // namespace
}  // namespace tarvo::testing
