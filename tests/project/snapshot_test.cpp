// get_project_snapshot through the headless driver: the timeline, disk usage and the preview.
#include "project/support/project_driver.hpp"
#include "project/support/project_folder.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <limits>

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using testing::Answer;
using testing::HeadlessDriver;
using testing::json;
using testing::ProjectFolder;
using testing::ScratchFolder;

bool is_preview_url(const json& url, const std::string& file) {
    return testing::matches_shape(url.get<std::string>(),
                                  "http://127.0.0.1:*/" + std::string(32, '#') + "/" + file);
}

TEST(Snapshot, NeedsAnOpenProject) {
    HeadlessDriver driver;
    EXPECT_EQ(testing::refusal(driver, "get_project_snapshot"), "Project is not open");
    EXPECT_EQ(driver.finish(), 0);
}

TEST(Snapshot, TimelineDiskUsageAndTheLivePreview) {
    ScratchFolder scratch;
    ProjectFolder folder(scratch.path());
    std::string session = folder.finished_session();
    Segment first = folder.add_segment(session, 0, 0, 5000, 1000);
    folder.add_segment(session, 1, 10000, 5000, 2500);
    Segment gone = folder.add_segment(session, 2, 5000, 4000, 700);
    fs::remove(folder.root() / gone.file_path);
    folder.add_gap(5000, 10000);
    folder.add_marker(2500, "note", "hello");

    HeadlessDriver driver;
    testing::open_project(driver, folder.root());
    json snapshot = testing::snapshot(driver);
    EXPECT_EQ(snapshot["elapsedMs"], 15000);
    // The missing file adds nothing although its row stays.
    EXPECT_EQ(snapshot["diskUsageBytes"], 3500);
    EXPECT_EQ(snapshot["segments"].size(), 3u);
    EXPECT_EQ(snapshot["segments"][0]["id"], first.id);
    EXPECT_EQ(snapshot["segments"][1]["id"], gone.id);  // timeline order
    EXPECT_EQ(snapshot["gaps"].size(), 1u);
    EXPECT_EQ(snapshot["markers"][0]["text"], "hello");
    EXPECT_EQ(snapshot["sourceSegmentsAvailable"], true);
    EXPECT_EQ(snapshot["previewKind"], "hls");
    EXPECT_TRUE(is_preview_url(snapshot["previewUrl"], "live.m3u8")) << snapshot["previewUrl"];
    EXPECT_TRUE(snapshot["masterRecording"].is_null());
    EXPECT_EQ(snapshot["recoveredInterruptedRecording"], false);

    // The address is reused until the sessions are cleared.
    EXPECT_EQ(testing::snapshot(driver)["previewUrl"], snapshot["previewUrl"]);
    EXPECT_EQ(driver.finish(), 0);
}

TEST(Snapshot, AProjectWithoutSegments) {
    ScratchFolder scratch;
    ProjectFolder folder(scratch.path());

    HeadlessDriver driver;
    json snapshot = testing::open_project(driver, folder.root());
    EXPECT_EQ(snapshot["elapsedMs"], 0);
    EXPECT_EQ(snapshot["diskUsageBytes"], 0);
    EXPECT_EQ(snapshot["sourceSegmentsAvailable"], false);
    EXPECT_EQ(snapshot["previewKind"], "hls");
    EXPECT_TRUE(is_preview_url(snapshot["previewUrl"], "live.m3u8"));
    EXPECT_EQ(snapshot["segments"], json::array());
    EXPECT_EQ(snapshot["clips"], json::array());

    // With its recording folder gone as well, the preview has nothing to point at.
    fs::remove_all(folder.recording());
    EXPECT_EQ(testing::refusal(driver, "get_project_snapshot"),
              "The folder " + folder.recording().string() +
                  " is missing (it was moved or deleted), so the project could not be shown. The rest of the project "
                  "is kept. Put the project's recording folder back in its place, then open the project again.");
    EXPECT_EQ(driver.finish(), 0);
}

// Which preview the snapshot offers: the live playlist while any segment file is left, the
// full recording once none is and its file is ready inside the project folder. A completed full
// recording whose file is gone from exports is told as failed.
TEST(Snapshot, PreviewChoice) {
    struct Case {
        const char* name;
        int segment_rows;
        bool keep_segment_files;
        const char* master_status;  // nullptr: no row
        bool master_file;
        bool master_outside_project;
        const char* kind;
    };
    for (const Case& c : std::vector<Case>{
             {"segments and a ready full recording", 3, true, "completed", true, false, "hls"},
             {"only the full recording", 3, false, "completed", true, false, "master"},
             {"full recording file deleted", 3, false, "completed", false, false, "hls"},
             {"full recording failed", 3, false, "failed", true, false, "hls"},
             {"full recording canceled", 3, false, "canceled", true, false, "hls"},
             {"full recording outside the project", 3, false, "completed", true, true, "hls"},
             {"no segment rows, ready full recording", 0, false, "completed", true, false, "master"},
         }) {
        SCOPED_TRACE(c.name);
        ScratchFolder scratch;
        ProjectFolder folder(scratch.path());
        std::string session = folder.finished_session();
        for (int i = 0; i < c.segment_rows; ++i) folder.add_segment(session, i, i * 5000, 5000, c.keep_segment_files ? 100 : -1);
        fs::path master_file =
            c.master_outside_project ? scratch.path() / "elsewhere.mp4" : folder.master_path();
        if (c.master_file) testing::write_bytes(master_file, 4096);
        if (c.master_status) folder.set_master(c.master_status, master_file);

        HeadlessDriver driver;
        json snapshot = testing::open_project(driver, folder.root());
        EXPECT_EQ(snapshot["previewKind"], c.kind);
        EXPECT_TRUE(is_preview_url(snapshot["previewUrl"], c.kind == std::string("hls") ? "live.m3u8" : "master.mp4"))
            << snapshot["previewUrl"];
        EXPECT_EQ(snapshot["sourceSegmentsAvailable"], c.keep_segment_files);
        if (c.master_status) {
            const bool gone = std::string(c.master_status) == "completed" && !c.master_file;
            EXPECT_EQ(snapshot["masterRecording"]["status"], gone ? "failed" : c.master_status);
        }
        EXPECT_EQ(driver.finish(), 0);
    }
}

// A segment row whose path leaves the project folder counts as missing, whatever is there.
TEST(Snapshot, SegmentPathsThatLeaveTheProjectCountAsMissing) {
    ScratchFolder scratch;
    ProjectFolder folder(scratch.path());
    testing::write_bytes(scratch.path() / "outside.ts", 5000);
    testing::write_bytes(folder.master_path(), 100);
    folder.set_master("completed", folder.master_path());
    std::string session = folder.finished_session();
    folder.add_segments(session, 0, 2, 0, 5000, -1);
    folder.sql("UPDATE segments SET file_path = '" + (scratch.path() / "outside.ts").string() +
               "' WHERE sequence_number = 0");
    folder.sql("UPDATE segments SET file_path = 'recording/../../outside.ts' WHERE sequence_number = 1");

    HeadlessDriver driver;
    json snapshot = testing::open_project(driver, folder.root());
    EXPECT_EQ(snapshot["diskUsageBytes"], 0);
    EXPECT_EQ(snapshot["sourceSegmentsAvailable"], false);
    EXPECT_EQ(snapshot["previewKind"], "master");
    EXPECT_EQ(driver.finish(), 0);
}

// A segment file that is a link counts only while it leads to a file in the recording folder:
// a link out of it is not media of this project, however large its target.
TEST(Snapshot, SegmentLinksCountOnlyInsideTheRecordingFolder) {
    ScratchFolder scratch;
    ProjectFolder folder(scratch.path());
    testing::write_bytes(scratch.path() / "outside.ts", 50000);
    testing::write_bytes(folder.master_path(), 100);
    folder.set_master("completed", folder.master_path());
    std::string session = folder.finished_session();
    folder.add_segment(session, 0, 0, 5000, -1);
    fs::create_symlink(scratch.path() / "outside.ts", folder.recording() / "segment_000000.ts");

    HeadlessDriver driver;
    json snapshot = testing::open_project(driver, folder.root());
    EXPECT_EQ(snapshot["diskUsageBytes"], 0);
    EXPECT_EQ(snapshot["sourceSegmentsAvailable"], false);
    EXPECT_EQ(snapshot["previewKind"], "master");

    // A second segment, and a link (relative) that stays inside the folder: both count.
    folder.add_segment(session, 1, 5000, 5000, 1200);
    folder.add_segment(session, 2, 10000, 5000, -1);
    fs::create_symlink("segment_000001.ts", folder.recording() / "segment_000002.ts");
    snapshot = testing::snapshot(driver);
    EXPECT_EQ(snapshot["diskUsageBytes"], 2400);
    EXPECT_EQ(snapshot["sourceSegmentsAvailable"], true);
    EXPECT_EQ(snapshot["previewKind"], "hls");
    EXPECT_EQ(driver.finish(), 0);
}

// Stored values whose end lies past the 64-bit range: the end saturates instead of wrapping to
// a negative time, and the timeline commands still work on such a project.
TEST(Snapshot, SegmentEndsBeyondTheRangeSaturate) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    ScratchFolder scratch;
    ProjectFolder folder(scratch.path());
    std::string session = folder.finished_session();
    folder.add_segment(session, 0, 0, 5000);
    folder.add_segment(session, 1, kMax - 1000, 5000);

    HeadlessDriver driver;
    json snapshot = testing::open_project(driver, folder.root());
    EXPECT_EQ(snapshot["elapsedMs"].get<std::int64_t>(), kMax);

    json clip =
        testing::success(driver, "create_clip", {{"request", {{"startTimeMs", kMax - 500}, {"endTimeMs", kMax}}}});
    EXPECT_EQ(clip["startTimeMs"].get<std::int64_t>(), kMax - 500);
    EXPECT_EQ(clip["endTimeMs"].get<std::int64_t>(), kMax);
    json trimmed = testing::success(
        driver, "update_clip",
        {{"request", {{"id", clip["id"]}, {"startTimeMs", 0}, {"endTimeMs", kMax}, {"title", "All"}, {"notes", ""}}}});
    EXPECT_EQ(trimmed["endTimeMs"].get<std::int64_t>(), kMax);
    json last = testing::success(driver, "create_retrospective_clip", {{"currentTimeMs", kMax}, {"seconds", 30}});
    EXPECT_EQ(last["startTimeMs"].get<std::int64_t>(), kMax - 30000);
    EXPECT_EQ(driver.finish(), 0);
}

// Rows that all name one huge sparse file (through links that stay in the recording folder):
// the disk usage stops at the largest figure instead of wrapping. The file lives in memory
// (/dev/shm), where a sparse file may be as large as a size can say.
TEST(Snapshot, DiskUsageBeyondTheRangeSaturates) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    std::string pattern = "/dev/shm/tarvo-sparse-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    struct Removed {
        fs::path dir;
        ~Removed() {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } scratch{pattern};
    ProjectFolder folder(scratch.dir);
    std::string session = folder.finished_session();
    for (std::int64_t i = 0; i < 4; ++i) folder.add_segment(session, i, i * 5000, 5000, -1);
    const fs::path huge = folder.recording() / "segment_000000.ts";
    std::ofstream(huge).close();
    ASSERT_EQ(::truncate(huge.c_str(), std::int64_t{1} << 62), 0) << "a sparse file of 4 EiB";
    for (const char* link : {"segment_000001.ts", "segment_000002.ts", "segment_000003.ts"}) {
        fs::create_symlink("segment_000000.ts", folder.recording() / link);
    }

    HeadlessDriver driver;
    json snapshot = testing::open_project(driver, folder.root());
    EXPECT_EQ(snapshot["diskUsageBytes"].get<std::int64_t>(), kMax);
    EXPECT_EQ(driver.finish(), 0);
}

TEST(Snapshot, ClipsCarryTheirGapWarning) {
    ScratchFolder scratch;
    ProjectFolder folder(scratch.path());
    folder.add_segments(folder.finished_session(), 0, 12, 0);
    folder.add_gap(10000, 15000);
    folder.add_gap(30000, 31000);
    Clip touching = folder.add_clip(15000, 20000);
    Clip one = folder.add_clip(14999, 20000);
    Clip two = folder.add_clip(5000, 40000);
    Clip inside = folder.add_clip(11000, 12000);

    HeadlessDriver driver;
    json clips = testing::open_project(driver, folder.root())["clips"];
    ASSERT_EQ(clips.size(), 4u);
    EXPECT_TRUE(clips[0]["gapWarning"].is_null());
    EXPECT_EQ(clips[1]["gapWarning"],
              "This clip crosses 1 recorded timeline gap; exported media will skip disconnected time.");
    EXPECT_EQ(clips[2]["gapWarning"],
              "This clip crosses 2 recorded timeline gaps; exported media will skip disconnected time.");
    EXPECT_EQ(clips[3]["gapWarning"],
              "This clip crosses 1 recorded timeline gap; exported media will skip disconnected time.");
    EXPECT_EQ(driver.finish(), 0);
}

TEST(Snapshot, ShowsTheStatusAsStoredNowAndNeverTheRecoveryFlag) {
    ScratchFolder scratch;
    ProjectFolder folder(scratch.path());
    folder.add_segments(folder.begin_session(), 0, 2, 0);

    HeadlessDriver driver;
    EXPECT_EQ(testing::open_project(driver, folder.root())["recoveredInterruptedRecording"], true);
    json snapshot = testing::snapshot(driver);
    EXPECT_EQ(snapshot["recoveredInterruptedRecording"], false);
    EXPECT_EQ(snapshot["project"]["status"], "interrupted");
    folder.sql("UPDATE projects SET status = 'stopped'");
    EXPECT_EQ(testing::snapshot(driver)["project"]["status"], "stopped");
    EXPECT_EQ(driver.finish(), 0);
}

// After a job the window asks for what jobs change: the answer is the whole snapshot's clips, full
// recording and preview, without the project's rows; any other value of the argument asks for the
// whole snapshot.
TEST(Snapshot, OutputsOnlyLeaveTheRowsOut) {
    ScratchFolder scratch;
    ProjectFolder folder(scratch.path());
    folder.add_segments(folder.finished_session(), 0, 4, 0);
    folder.add_gap(20000, 25000);
    folder.add_marker(2500, "note", "hello");
    Clip clip = folder.add_clip(1000, 6000);
    folder.add_export(clip.id, "completed");
    testing::write_bytes(folder.master_path(), 4096);
    folder.set_master("completed", folder.master_path());

    HeadlessDriver driver;
    testing::open_project(driver, folder.root());
    json whole = testing::snapshot(driver);
    Answer answer = driver.call("get_project_snapshot", {{"outputsOnly", true}});
    ASSERT_TRUE(answer.ok) << answer.error;
    const json& outputs = answer.value;
    std::vector<std::string> keys;
    for (const auto& [key, value] : outputs.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"clips", "diskUsageBytes", "fullRecordingSegmentIds", "masterRecording",
                                              "previewKind", "previewUrl", "projectId", "sourceSegmentsAvailable"}));
    EXPECT_EQ(outputs["projectId"], whole["project"]["id"]);
    for (const char* key : {"clips", "diskUsageBytes", "fullRecordingSegmentIds", "masterRecording", "previewKind",
                            "previewUrl", "sourceSegmentsAvailable"}) {
        EXPECT_EQ(outputs[key], whole[key]) << key;
    }
    EXPECT_EQ(outputs["clips"][0]["exportStatus"], "completed");
    EXPECT_EQ(outputs["masterRecording"]["status"], "completed");

    for (const json& args : {json{{"outputsOnly", false}}, json{{"outputsOnly", "yes"}}, json::object()}) {
        Answer again = driver.call("get_project_snapshot", args);
        ASSERT_TRUE(again.ok) << again.error;
        EXPECT_EQ(again.value["segments"].size(), 4u) << args;
    }
    EXPECT_EQ(driver.finish(), 0);
}

}  // namespace
}  // namespace tarvo
