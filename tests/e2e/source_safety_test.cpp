// What keeps recorded media from being lost through the headless driver: a segment that
// exists but cannot be read, a clip exported under the full recording's name, and the
// clean-up running beside a build or an export.
#include "database/connection.hpp"
#include "e2e/support/held_ffmpeg.hpp"
#include "e2e/support/recording_flow_names.hpp"
#include "export/support/export_media.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <set>
#include <thread>

namespace tarvo {
namespace {

using namespace recording_flow;
using testing::cleanup;
using testing::DriverOptions;
using testing::HeldFfmpeg;
using testing::json;
using testing::wait_for_build;

const std::string kFinalName = "Show \u2014 Full Recording.mp4";

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

std::string read_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string random_bytes(std::size_t size) {
    std::mt19937 random(2512);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
    return bytes;
}

void close_session(const testing::RecordedProject& project) {
    if (!end_recording_session(project.project.database_path, project.session_id, "stopped", std::nullopt,
                               std::nullopt)
             .ok()) {
        throw std::runtime_error("could not close the session");
    }
}

// A stopped project of `seconds` of generated media in segments of about 2 s.
testing::RecordedProject two_second_project(const fs::path& folder, int seconds) {
    auto project = testing::make_recorded_project(folder);
    testing::segment_every(project.recording_dir(), testing::generated_source({.seconds = seconds}), 2);
    project.index_playlist();
    close_session(project);
    return project;
}

// Ten minutes of 2 s segments, the third-last unreadable: FFmpeg's concat demuxer stops at
// it and still exits with 0, so without a closer look a clip over it came out short and
// passed, and so did the full recording, whose clean-up then deleted the two good segments
// after it. (A full recording now leaves such a segment out and names it: see the DiskFull
// and MasterJob tests.)
TEST(UnreadableSegment, TenMinutesWithTheThirdLastUnreadable) {
    TempDir storage("unreadable-segment");
    const auto project = two_second_project(storage.path() / "Show", 600);
    const auto rows = *list_segments(project.project.database_path);
    ASSERT_GE(rows.size(), 290u);
    const Segment& bad = rows[rows.size() - 3];
    const fs::path bad_file = project.project.root_dir / bad.file_path;
    const std::string good_bytes = read_bytes(bad_file);
    const fs::path final_file = project.project.root_dir / "exports" / kFinalName;

    HeadlessDriver driver;
    testing::open_project(driver, project.project.root_dir);
    const json clip = testing::success(
        driver, "create_clip",
        {{"request", {{"startTimeMs", bad.timeline_start_ms - 1000}, {"endTimeMs", bad.timeline_start_ms + 1500}}}});
    // Asked before any export: the "export-failed" event goes out just before the export's task
    // ends, and the clean-up refuses while an export's task runs.
    EXPECT_EQ(cleanup(driver).error, "A verified full recording is required before cleanup");

    struct Damage {
        std::string name;
        std::string bytes;
    };
    for (const Damage& damage : {Damage{"empty", ""}, Damage{"random bytes", random_bytes(good_bytes.size())}}) {
        SCOPED_TRACE(damage.name);
        write_bytes(bad_file, damage.bytes);

        // A clip over the segment fails instead of completing short, and leaves nothing in
        // "exports".
        const std::string id = testing::success(driver, "start_export", {{"clipId", clip["id"]}}).get<std::string>();
        const json exported = final_export_event(driver, id);
        EXPECT_EQ(exported["event"], "export-failed") << exported.dump();
        EXPECT_EQ(exported["payload"]["error"], "Source segment " + bad.file_path + " could not be read");
        EXPECT_TRUE(fs::is_empty(project.project.root_dir / "exports"));
    }

    // Intact again: the ten-minute join validates, and the clean-up trusts it.
    write_bytes(bad_file, good_bytes);
    ASSERT_TRUE(driver.call("start_master_export").ok);
    const json built = wait_for_build(driver, 0);
    ASSERT_EQ(built["event"], "master-completed") << built.dump();
    EXPECT_EQ(built["payload"]["error"], nullptr) << "nothing is left out";
    const std::string full = read_bytes(final_file);

    // A full recording that lacks one 2 s segment of the 600 s is refused by the clean-up,
    // though it is within 1 % of the sources.
    const fs::path without_last = storage.path() / "without-last.mp4";
    {
        std::ofstream list(storage.path() / "without-last.ffconcat");
        list << "ffconcat version 1.0\n";
        for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
            list << "file '" << (project.project.root_dir / rows[i].file_path).string() << "'\n";
        }
    }
    testing::run_program({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "concat", "-safe", "0", "-i",
                          (storage.path() / "without-last.ffconcat").string(), "-c", "copy", "-movflags", "+faststart",
                          without_last.string()});
    // The build's own file is kept aside as it is (a rename keeps its size and modification time).
    const fs::path kept = storage.path() / "full.mp4";
    fs::rename(final_file, kept);
    fs::copy_file(without_last, final_file);
    const auto on_disk = names_in(project.recording_dir());
    const std::string refused = cleanup(driver).error;
    EXPECT_TRUE(refused.starts_with("The full recording is shorter than its source segments (")) << refused;
    EXPECT_EQ(names_in(project.recording_dir()), on_disk);

    fs::rename(kept, final_file);
    EXPECT_EQ(read_bytes(final_file), full);
    const auto cleaned = cleanup(driver);
    ASSERT_TRUE(cleaned.ok) << cleaned.error;
    EXPECT_EQ(cleaned.value["sourceSegmentsAvailable"], false);
    EXPECT_EQ(driver.finish(), 0);
}

class SourceSafety : public ::testing::Test {
protected:
    testing::RecordedProject project(int seconds = 12) {
        auto made = testing::make_recorded_project(storage_.path() / "Show");
        testing::segment_like_the_recorder(made.recording_dir(), testing::generated_source({.seconds = seconds}));
        made.index_playlist();
        close_session(made);
        return made;
    }
    TempDir storage_{"source-safety"};
};

// A clip named like the full recording, through the driver.
json full_recording_named_clip(HeadlessDriver& driver) {
    const json clip = testing::success(driver, "create_clip", {{"request", {{"startTimeMs", 0}, {"endTimeMs", 6000}}}});
    return testing::success(driver, "update_clip",
                            {{"request",
                              {{"id", clip["id"]}, {"startTimeMs", 0}, {"endTimeMs", 6000},
                               {"title", "Show \u2014 Full Recording"}, {"notes", ""}}}});
}

// The full recording never replaces a file it did not make, and a clip export never takes
// the full recording's name, whichever comes first.
TEST_F(SourceSafety, TheFullRecordingAndAClipNamedLikeItKeepTheirOwnFiles) {
    const fs::path second_name = "Show \u2014 Full Recording (2).mp4";
    {
        // Build first, the clip exported while the full recording is not yet in place.
        const auto made = project();
        const fs::path exports = made.project.root_dir / "exports";
        HeadlessDriver driver;
        testing::open_project(driver, made.project.root_dir);
        const json clip = full_recording_named_clip(driver);
        ASSERT_TRUE(driver.call("start_master_export").ok);
        const std::string id = testing::success(driver, "start_export", {{"clipId", clip["id"]}}).get<std::string>();
        const json exported = final_export_event(driver, id);
        ASSERT_EQ(exported["event"], "export-completed") << exported.dump();
        EXPECT_EQ(exported["payload"]["outputPath"], (exports / second_name).string());
        const json built = wait_for_build(driver);
        ASSERT_EQ(built["event"], "master-completed") << built.dump();
        EXPECT_EQ(built["payload"]["outputPath"], (exports / kFinalName).string());
        EXPECT_NEAR(testing::probe_duration_ms(exports / kFinalName), 12000, 500);
        EXPECT_NEAR(testing::probe_duration_ms(exports / second_name), 6000, 500);
        EXPECT_EQ(driver.finish(), 0);
    }
    fs::remove_all(storage_.path() / "Show");
    {
        // A clip first: a file already at the full recording's name, as an earlier export
        // left it. The build takes the next name, and its rebuilds keep to that one.
        const auto made = project();
        const fs::path exports = made.project.root_dir / "exports";
        const std::string clip_bytes = "a clip the user exported";
        write_bytes(exports / kFinalName, clip_bytes);
        HeadlessDriver driver;
        testing::open_project(driver, made.project.root_dir);
        for (std::size_t build = 0; build < 2; ++build) {
            ASSERT_TRUE(testing::start_build(driver).ok);
            const json built = wait_for_build(driver, build);
            ASSERT_EQ(built["event"], "master-completed") << built.dump();
            EXPECT_EQ(built["payload"]["outputPath"], (exports / second_name).string());
            EXPECT_EQ(read_bytes(exports / kFinalName), clip_bytes);
        }
        EXPECT_NEAR(testing::probe_duration_ms(exports / second_name), 12000, 500);
        EXPECT_EQ(driver.finish(), 0);
    }
}

// The clean-up holds its turn from its checks to its last deletion: a build or an export
// asked for meanwhile is refused, and the full recording stays usable.
TEST_F(SourceSafety, TheCleanUpAndABuildOrAnExportTakeTurns) {
    const auto made = project();
    // An FFprobe that, while "hold" exists, waits before checking an MP4: the clean-up then
    // sits between its first checks and its deletions.
    const fs::path hold = storage_.path() / "hold";
    const fs::path waiting = storage_.path() / "waiting";
    const fs::path ffprobe = storage_.path() / "ffprobe";
    testing::write_script(ffprobe, "#!/bin/bash\nfor a in \"$@\"; do case \"$a\" in *.mp4)\n"
                                   "  while [ -e '" + hold.string() + "' ]; do touch '" + waiting.string() +
                                   "'; sleep 0.05; done;; esac; done\nexec ffprobe \"$@\"\n");
    HeadlessDriver driver({.env = {{"TARVO_FFPROBE_PATH", ffprobe.string()}}});
    testing::open_project(driver, made.project.root_dir);
    ASSERT_TRUE(driver.call("start_master_export").ok);
    ASSERT_EQ(wait_for_build(driver)["event"], "master-completed");
    const json clip = testing::success(driver, "create_clip", {{"request", {{"startTimeMs", 0}, {"endTimeMs", 6000}}}});

    write_bytes(hold, "");
    const std::int64_t cleaning = driver.send("cleanup_source_segments");
    for (int i = 0; i < 2000 && !fs::exists(waiting); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(fs::exists(waiting));
    EXPECT_EQ(driver.call("start_master_export").error,
              "Wait for the source clean-up to finish before creating the full recording");
    EXPECT_EQ(driver.call("start_export", {{"clipId", clip["id"]}}).error,
              "Wait for the source clean-up to finish before exporting clips");
    EXPECT_EQ(driver.call("cleanup_source_segments").error, "The source segments are already being removed");
    fs::remove(hold);
    const testing::Answer cleaned = driver.wait_answer(cleaning, 60s);
    ASSERT_TRUE(cleaned.ok) << cleaned.error;
    EXPECT_EQ(cleaned.value["masterRecording"]["status"], "completed");

    // Now served by the full recording, whole.
    const std::string id = testing::success(driver, "start_export", {{"clipId", clip["id"]}}).get<std::string>();
    const json exported = final_export_event(driver, id);
    ASSERT_EQ(exported["event"], "export-completed") << exported.dump();
    EXPECT_NEAR(testing::probe_duration_ms(exported["payload"]["outputPath"].get<std::string>()), 6000, 200);
    EXPECT_EQ(driver.finish(), 0);
}

// The clean-up deletes only what the full recording holds: a segment that is not complete
// was left out of the build and stays. The recording folder is the project's "recording",
// whatever the stored recordingPath says.
TEST_F(SourceSafety, TheCleanUpLeavesWhatTheFullRecordingDoesNotHold) {
    const auto made = project();
    auto rows = *list_segments(made.project.database_path);
    ASSERT_GE(rows.size(), 2u);
    const Segment& left_out = rows.back();
    {
        auto db = open_connection(made.project.database_path);
        ASSERT_TRUE(db.ok());
        ASSERT_TRUE(db->execute("UPDATE segments SET status = 'failed' WHERE id = ?1", left_out.id).ok());
        ASSERT_TRUE(db->execute("UPDATE projects SET recording_path = ?1",
                                (made.project.root_dir / "elsewhere").string())
                        .ok());
    }
    fs::create_directories(made.project.root_dir / "elsewhere");

    HeadlessDriver driver;
    testing::open_project(driver, made.project.root_dir);
    ASSERT_TRUE(driver.call("start_master_export").ok);
    ASSERT_EQ(wait_for_build(driver)["event"], "master-completed");
    const auto cleaned = cleanup(driver);
    ASSERT_TRUE(cleaned.ok) << cleaned.error;
    EXPECT_EQ(names_in(made.recording_dir()), std::set<std::string>{fs::path(left_out.file_path).filename().string()});
    EXPECT_EQ(driver.finish(), 0);
}

// The clean-up deletes exactly the segments the full recording was built from, each only while
// its file is the one joined: no sequence of files going missing and coming back makes it delete
// media the full recording lacks. (Judged by counts and durations alone, the first clean-up
// below deleted the segment the build never saw.)
TEST(ExactCleanUp, OnlyTheSegmentsTheFullRecordingWasBuiltFromGo) {
    TempDir storage("exact-cleanup");
    const auto made = two_second_project(storage.path() / "Show", 12);
    const auto rows = *list_segments(made.project.database_path);
    ASSERT_EQ(rows.size(), 6u);
    auto name = [&](std::size_t i) { return fs::path(rows[i].file_path).filename().string(); };
    auto file = [&](std::size_t i) { return made.project.root_dir / rows[i].file_path; };
    auto hide = [&](std::size_t i) { fs::rename(file(i), storage.path() / name(i)); };
    auto restore = [&](std::size_t i) { fs::rename(storage.path() / name(i), file(i)); };

    HeadlessDriver driver;
    testing::open_project(driver, made.project.root_dir);
    hide(1);
    ASSERT_TRUE(driver.call("start_master_export").ok);
    const json built = wait_for_build(driver);
    ASSERT_EQ(built["event"], "master-completed") << built.dump();

    // Segment 1 is back and segment 4 away, so as many files as the build joined are there,
    // as long in all; segment 3 was rewritten since it was joined.
    restore(1);
    hide(4);
    write_bytes(file(3), read_bytes(file(3)) + "more");
    auto cleaned = cleanup(driver);
    ASSERT_TRUE(cleaned.ok) << cleaned.error;
    EXPECT_EQ(names_in(made.recording_dir()), (std::set<std::string>{name(1), name(3)}));

    restore(4);
    cleaned = cleanup(driver);
    ASSERT_TRUE(cleaned.ok) << cleaned.error;
    EXPECT_EQ(names_in(made.recording_dir()), (std::set<std::string>{name(1), name(3)}));
    EXPECT_EQ(cleaned.value["sourceSegmentsAvailable"], true);
    EXPECT_EQ(driver.finish(), 0);
}

// A full recording made before builds recorded their segments is not trusted with them: the
// clean-up deletes nothing until it is made again. Its file, written before the row says it
// completed, is still the one a rebuild replaces.
TEST_F(SourceSafety, AFullRecordingWithoutItsListOfSegmentsDeletesNothing) {
    const auto made = project();
    const fs::path exports = made.project.root_dir / "exports";
    HeadlessDriver driver;
    testing::open_project(driver, made.project.root_dir);
    ASSERT_TRUE(driver.call("start_master_export").ok);
    ASSERT_EQ(wait_for_build(driver)["event"], "master-completed");
    {
        auto db = open_connection(made.project.database_path);
        ASSERT_TRUE(db.ok());
        ASSERT_TRUE(db->execute("DELETE FROM recording_master_builds").ok());
    }
    const auto on_disk = names_in(made.recording_dir());
    const testing::Answer refused = cleanup(driver);
    EXPECT_EQ(refused.error,
              "The full recording does not record which source segments it holds; create it again before removing "
              "them");
    EXPECT_EQ(names_in(made.recording_dir()), on_disk);

    ASSERT_TRUE(testing::start_build(driver).ok);
    const json rebuilt = wait_for_build(driver, 1);
    ASSERT_EQ(rebuilt["event"], "master-completed") << rebuilt.dump();
    EXPECT_EQ(rebuilt["payload"]["outputPath"], (exports / kFinalName).string());
    EXPECT_EQ(names_in(exports), std::set<std::string>{kFinalName});
    const auto cleaned = cleanup(driver);
    ASSERT_TRUE(cleaned.ok) << cleaned.error;
    EXPECT_EQ(cleaned.value["sourceSegmentsAvailable"], false);
    EXPECT_EQ(driver.finish(), 0);
}

// A build replaces a file only when an earlier build completed it and it is still as that build
// left it; a failed build's name, or a completed build's file the user has since rewritten,
// leaves the file as it is and the build takes the next name.
TEST_F(SourceSafety, ABuildReplacesOnlyAFileItCompleted) {
    struct Case {
        std::string name;
        bool first_build_fails;
    };
    for (const Case& c : {Case{"after a failed build", true}, Case{"after the user rewrote the file", false}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(storage_.path() / "Show");
        const auto made = project();
        const fs::path exports = made.project.root_dir / "exports";
        HeldFfmpeg ffmpeg(storage_.path() / "tools");
        ffmpeg.fail_builds(c.first_build_fails);
        HeadlessDriver driver({.env = ffmpeg.env()});
        testing::open_project(driver, made.project.root_dir);
        ASSERT_TRUE(driver.call("start_master_export").ok);
        const json first = wait_for_build(driver);
        ASSERT_EQ(first["event"], c.first_build_fails ? "master-failed" : "master-completed") << first.dump();
        EXPECT_EQ(testing::snapshot(driver)["masterRecording"]["outputPath"], (exports / kFinalName).string());

        const std::string users = "the user's own file";
        write_bytes(exports / kFinalName, users);
        ffmpeg.fail_builds(false);
        ASSERT_TRUE(testing::start_build(driver).ok);
        const json second = wait_for_build(driver, 1);
        ASSERT_EQ(second["event"], "master-completed") << second.dump();
        EXPECT_EQ(second["payload"]["outputPath"], (exports / "Show \u2014 Full Recording (2).mp4").string());
        EXPECT_EQ(read_bytes(exports / kFinalName), users);
        EXPECT_EQ(driver.finish(), 0);
    }
}

}  // namespace
}  // namespace tarvo
