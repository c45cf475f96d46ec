// Opening a project whose recording ended in a crash indexes the segments FFmpeg finished
// after the recording's last indexing pass; the real FFprobe measures them.
#include "project/support/project_driver.hpp"
#include "project/support/project_folder.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using testing::HeadlessDriver;
using testing::json;
using testing::ProjectFolder;
using testing::ScratchFolder;

// A real two-second MPEG-TS segment, as small as FFmpeg makes one.
void write_real_segment(const fs::path& path) {
    const std::string target = path.string();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const char* argv[] = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                              "testsrc=duration=2:size=64x48:rate=10", "-c:v", "mpeg2video", "-f", "mpegts", "-y",
                              target.c_str(), nullptr};
        ::execvp("ffmpeg", const_cast<char* const*>(argv));
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "ffmpeg could not write " << target;
}

void write_playlist(const ProjectFolder& folder, const std::vector<std::string>& names) {
    std::ofstream out(folder.recording() / "live.m3u8", std::ios::trunc);
    out << "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:5\n#EXT-X-MEDIA-SEQUENCE:0\n"
           "#EXT-X-PLAYLIST-TYPE:EVENT\n";
    for (const auto& name : names) out << "#EXTINF:4.000000,\n" << name << "\n";
}

std::vector<json> segments_with_path(const json& snapshot, const std::string& file_path) {
    std::vector<json> found;
    for (const auto& segment : snapshot["segments"]) {
        if (segment["filePath"] == file_path) found.push_back(segment);
    }
    return found;
}

bool sent_recording_events(const HeadlessDriver& driver) {
    for (const auto& line : driver.lines()) {
        if (!line.contains("event")) continue;
        const std::string name = line["event"].get<std::string>();
        if (name == "segment-completed" || name.rfind("recording-", 0) == 0 || name == "disk-usage-changed") {
            return true;
        }
    }
    return false;
}

// The crash came after FFmpeg listed segment 3 and before a pass indexed it. Two sessions
// were left running; the segment belongs to the one started last.
TEST(ReopenIndexing, SegmentsListedButNotIndexedJoinTheTimelineOfTheLatestSession) {
    ScratchFolder scratch;
    ProjectFolder folder(scratch.path());
    const std::string earlier = folder.begin_session();
    const std::string latest = folder.begin_session();
    folder.sql("UPDATE recording_sessions SET started_at_utc = '2026-01-01T10:00:00Z' WHERE id = '" + earlier + "'");
    folder.sql("UPDATE recording_sessions SET started_at_utc = '2026-01-01T11:00:00Z' WHERE id = '" + latest + "'");
    folder.add_segments(earlier, 0, 2, 0);        // 0 .. 10000
    folder.add_segment(latest, 2, 12000, 3000);  // after a gap, ends at 15000
    folder.add_gap(10000, 12000);
    write_real_segment(folder.recording() / "segment_000003.ts");
    // FFmpeg writes a segment under ".tmp" and lists it only once renamed; the one still being
    // written, and a listed one whose file is gone, are not segments to index.
    testing::write_bytes(folder.recording() / "segment_000004.ts.tmp", 500);
    write_playlist(folder, {"segment_000000.ts", "segment_000001.ts", "segment_000002.ts", "segment_000003.ts",
                            "segment_000005.ts"});

    HeadlessDriver driver;
    json snapshot = testing::open_project(driver, folder.root());
    EXPECT_EQ(snapshot["recoveredInterruptedRecording"], true);
    EXPECT_EQ(snapshot["project"]["status"], "interrupted");
    ASSERT_EQ(snapshot["segments"].size(), 4u) << snapshot["segments"].dump();

    const auto added = segments_with_path(snapshot, "recording/segment_000003.ts");
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0]["recordingSessionId"], latest);
    EXPECT_EQ(added[0]["sequenceNumber"], 3);
    EXPECT_EQ(added[0]["timelineStartMs"], 15000);
    // Measured by FFprobe (2 s), not the playlist's 4 s.
    EXPECT_GE(added[0]["durationMs"].get<std::int64_t>(), 1500);
    EXPECT_LE(added[0]["durationMs"].get<std::int64_t>(), 2500);
    EXPECT_EQ(added[0]["fileSizeBytes"].get<std::int64_t>(),
              static_cast<std::int64_t>(fs::file_size(folder.recording() / "segment_000003.ts")));
    EXPECT_EQ(added[0]["status"], "complete");
    EXPECT_TRUE(segments_with_path(snapshot, "recording/segment_000004.ts.tmp").empty());
    EXPECT_TRUE(segments_with_path(snapshot, "recording/segment_000005.ts").empty());
    EXPECT_EQ(folder.scalar("SELECT COUNT(*) FROM segments"), "4");
    EXPECT_FALSE(sent_recording_events(driver)) << "nothing is recording, so nothing is announced";

    // The repair is done: opening again changes nothing.
    json again = testing::open_project(driver, folder.root());
    EXPECT_EQ(again["recoveredInterruptedRecording"], false);
    EXPECT_EQ(again["segments"].size(), 4u);
    EXPECT_EQ(driver.finish(), 0);
}

// Only a recording the crash interrupted is indexed again: a project whose recording was
// stopped keeps exactly the rows it has, whatever its playlist lists.
TEST(ReopenIndexing, AProjectWithoutACrashIsNotTouched) {
    ScratchFolder scratch;
    ProjectFolder folder(scratch.path());
    const std::string session = folder.finished_session();
    folder.add_segments(session, 0, 2, 0);
    write_real_segment(folder.recording() / "segment_000002.ts");
    write_playlist(folder, {"segment_000000.ts", "segment_000001.ts", "segment_000002.ts"});

    HeadlessDriver driver;
    json snapshot = testing::open_project(driver, folder.root());
    EXPECT_EQ(snapshot["recoveredInterruptedRecording"], false);
    EXPECT_EQ(snapshot["segments"].size(), 2u);
    EXPECT_EQ(folder.scalar("SELECT COUNT(*) FROM segments"), "2");
    EXPECT_EQ(driver.finish(), 0);
}

// A playlist entry that is a link out of the recording folder is not a segment of this
// recording, though its target is real media: it is neither indexed nor counted. A link that
// stays in the folder is indexed like any file.
TEST(ReopenIndexing, EntriesLinkingOutOfTheRecordingFolderAreNotIndexed) {
    ScratchFolder scratch;
    ProjectFolder folder(scratch.path());
    const std::string session = folder.begin_session();
    folder.add_segments(session, 0, 2, 0);
    write_real_segment(scratch.path() / "elsewhere.ts");
    write_real_segment(folder.recording() / "segment_000003.ts");
    fs::create_symlink(scratch.path() / "elsewhere.ts", folder.recording() / "segment_000002.ts");
    fs::create_symlink("segment_000003.ts", folder.recording() / "segment_000004.ts");
    write_playlist(folder, {"segment_000000.ts", "segment_000001.ts", "segment_000002.ts", "segment_000004.ts"});

    HeadlessDriver driver;
    json snapshot = testing::open_project(driver, folder.root());
    EXPECT_EQ(snapshot["recoveredInterruptedRecording"], true);
    EXPECT_TRUE(segments_with_path(snapshot, "recording/segment_000002.ts").empty());
    EXPECT_EQ(segments_with_path(snapshot, "recording/segment_000004.ts").size(), 1u);
    EXPECT_EQ(folder.scalar("SELECT COUNT(*) FROM segments"), "3");
    EXPECT_EQ(snapshot["diskUsageBytes"].get<std::int64_t>(),
              2000 + static_cast<std::int64_t>(fs::file_size(folder.recording() / "segment_000003.ts")));
    EXPECT_EQ(driver.finish(), 0);
}

// The indexing on reopen is a repair on top of opening: when it fails, the project still
// opens with the rows it has, and the failure is logged.
TEST(ReopenIndexing, AFailingPassDoesNotStopTheProjectFromOpening) {
    ScratchFolder scratch;
    ProjectFolder folder(scratch.path());
    const std::string session = folder.begin_session();
    folder.add_segments(session, 0, 2, 0);
    write_real_segment(folder.recording() / "segment_000002.ts");
    {
        std::ofstream out(folder.recording() / "live.m3u8", std::ios::binary | std::ios::trunc);
        out << "#EXTM3U\n#EXTINF:5.0,\nsegment_000002.ts\n\xff\xfe\n";  // not UTF-8: the pass fails
    }

    HeadlessDriver driver;
    json snapshot = testing::open_project(driver, folder.root());
    EXPECT_EQ(snapshot["recoveredInterruptedRecording"], true);
    EXPECT_EQ(snapshot["project"]["status"], "interrupted");
    EXPECT_EQ(snapshot["segments"].size(), 2u);
    EXPECT_EQ(driver.finish(), 0);
    EXPECT_NE(driver.stderr_text().find("indexing the segments left by an interrupted recording failed"),
              std::string::npos)
        << driver.stderr_text();
}

}  // namespace
}  // namespace tarvo
