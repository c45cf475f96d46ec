// What keeps recorded media from being lost through the headless driver: a segment that
// exists but cannot be read, a clip exported under the full recording's name, the clean-up
// running beside a build or an export, and project folders crafted to lead elsewhere.
#include "database/connection.hpp"
#include "database/master_builds.hpp"
#include "e2e/support/held_ffmpeg.hpp"
#include "e2e/support/recording_flow_names.hpp"
#include "export/support/export_media.hpp"
#include "model/clock.hpp"
#include "model/statuses.hpp"
#include "project/own_files.hpp"
#include "support/file_manager_stand_in.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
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

// A full recording whose bytes were damaged where its cheap facts do not show it (a bad copy, a
// failing disk; here its time is put back): a clip cut from it says which file cannot be read
// and what can still be done. (Before, "External process failed: Conversion failed!".)
TEST_F(SourceSafety, AClipFromADamagedFullRecordingNamesTheFile) {
    const auto made = project();
    const fs::path full_recording = made.project.root_dir / "exports" / kFinalName;
    HeadlessDriver driver;
    testing::open_project(driver, made.project.root_dir);
    ASSERT_TRUE(driver.call("start_master_export").ok);
    ASSERT_EQ(wait_for_build(driver)["event"], "master-completed");
    const testing::Answer cleaned = cleanup(driver);
    ASSERT_TRUE(cleaned.ok) << cleaned.error;

    const auto written = fs::last_write_time(full_recording);
    std::string bytes = read_bytes(full_recording);
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 4), bytes.end() - 10000, '\0');
    write_bytes(full_recording, bytes);
    fs::last_write_time(full_recording, written);

    testing::open_project(driver, made.project.root_dir);
    const json clip = testing::success(driver, "create_clip", {{"request", {{"startTimeMs", 6000}, {"endTimeMs", 9000}}}});
    const std::string id = testing::success(driver, "start_export", {{"clipId", clip["id"]}}).get<std::string>();
    const json exported = final_export_event(driver, id);
    EXPECT_EQ(exported["event"], "export-failed") << exported.dump();
    EXPECT_EQ(exported["payload"]["error"],
              "The full recording \"" + full_recording.string() +
                  "\" cannot be read (its content is damaged), so the clip was not exported. The source segments "
                  "were removed, so it cannot be created again.");
    EXPECT_EQ(driver.finish(), 0);
}

// A build replaces a file only when an earlier build completed it and it is still as that build
// left it; a failed build's name, or a completed build's file the user has since rewritten,
// leaves the file as it is and the build takes the next name. The name is checked as the file
// takes it: a file the user puts there while the build runs (in place of the earlier full
// recording, or at a name that was free when the build was queued) is kept just the same.
TEST_F(SourceSafety, ABuildReplacesOnlyAFileItCompleted) {
    enum class Put { BeforeTheRebuild, WhileTheRebuildRuns, WhileTheFirstBuildRuns };
    struct Case {
        std::string name;
        bool first_build_fails;
        Put put;
    };
    const std::vector<Case> cases = {
        {"after a failed build", true, Put::BeforeTheRebuild},
        {"after the user rewrote the file", false, Put::BeforeTheRebuild},
        {"while the rebuild runs", false, Put::WhileTheRebuildRuns},
        {"while the first build runs", false, Put::WhileTheFirstBuildRuns},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(storage_.path() / "Show");
        const auto made = project();
        const fs::path exports = made.project.root_dir / "exports";
        const std::string users = "the user's own file";
        // An FFprobe that, asked to check a build's file before it takes its name, first puts
        // the user's file at the full recording's name when told to.
        const fs::path tools = storage_.path() / "probe-tools";
        const fs::path put = tools / "put";
        fs::create_directories(tools);
        write_bytes(tools / "users", users);
        testing::write_script(tools / "ffprobe",
                              "#!/bin/bash\ncase \"$*\" in *codec_type,codec_name*/exports/.master-*)\n"
                              "  [ -e '" + put.string() + "' ] && cp '" + (tools / "users").string() + "' '" +
                                  (exports / kFinalName).string() + "' && rm '" + put.string() +
                                  "';;\nesac\nexec ffprobe \"$@\"\n");
        HeldFfmpeg ffmpeg(storage_.path() / "tools");
        ffmpeg.fail_builds(c.first_build_fails);
        auto env = ffmpeg.env();
        env["TARVO_FFPROBE_PATH"] = (tools / "ffprobe").string();
        HeadlessDriver driver({.env = env});
        testing::open_project(driver, made.project.root_dir);
        std::size_t builds = 0;
        if (c.put == Put::WhileTheFirstBuildRuns) {
            write_bytes(put, "");
        } else {
            ASSERT_TRUE(driver.call("start_master_export").ok);
            const json first = wait_for_build(driver);
            ASSERT_EQ(first["event"], c.first_build_fails ? "master-failed" : "master-completed") << first.dump();
            EXPECT_EQ(testing::snapshot(driver)["masterRecording"]["outputPath"], (exports / kFinalName).string());
            builds = 1;
            if (c.put == Put::BeforeTheRebuild) write_bytes(exports / kFinalName, users);
            else write_bytes(put, "");
        }
        ffmpeg.fail_builds(false);
        ASSERT_TRUE(testing::start_build(driver).ok);
        const json second = wait_for_build(driver, builds);
        ASSERT_EQ(second["event"], "master-completed") << second.dump();
        EXPECT_FALSE(fs::exists(put)) << "the user's file was never put in place";
        EXPECT_EQ(second["payload"]["outputPath"], (exports / "Show \u2014 Full Recording (2).mp4").string());
        EXPECT_TRUE(read_bytes(exports / kFinalName) == users) << "the user's file was replaced";
        EXPECT_EQ(testing::snapshot(driver)["masterRecording"]["outputPath"],
                  (exports / "Show \u2014 Full Recording (2).mp4").string());
        EXPECT_NEAR(testing::probe_duration_ms(exports / "Show \u2014 Full Recording (2).mp4"), 12000, 500);
        EXPECT_EQ(driver.finish(), 0);
    }
}

// A project folder is input: one may be handed over with links out of it and a project.db that
// names any path. Whatever it holds, the program replaces, deletes, shows and cuts from its own
// files only; a folder outside, filled with files of known contents, is the same after every
// operation (open, build, export, Show file, Remove sources, delete clip, the exit and the next
// opening). (Before, such folders had a build rename its file over secret.txt, the opening
// delete the work files of a linked "temp" and an empty file of a linked "exports", Show file
// reveal an outside file and a clip be cut from one.)
class CraftedProjectFolder : public ::testing::Test {
protected:
    fs::path outside() const { return storage_.path() / "Other disk"; }

    // The outside folder's files: a text, a real video, files named like the program's work
    // files and leftovers, an empty file a failed export's row names, a stranger's file at the
    // full recording's name and a copy of a segment.
    void fill_outside(const fs::path& segment) {
        fs::create_directories(outside());
        const std::string id = "0b5a3c1e-7d2f-4a6b-9c8d-1e2f3a4b5c6d";
        const std::map<std::string, std::string> texts = {
            {"secret.txt", "do not touch"},
            {"Failed clip.mp4", ""},
            {"recording-reserve.bin", "held room of another program"},
            {"concat-" + id + ".txt", "not ours"},
            {"text-" + id + "-0.txt", "not ours"},
            {"master-" + id + ".ffconcat", "not ours"},
            {"export-" + id + ".partial.mp4", "not ours"},
            {".export-" + id + ".partial.mp4", "not ours either"},
            {".master-" + id + ".partial.mp4", "not ours either"},
            {kFinalName, "a file of another program"},
            // Named like the project's logs, for a "logs" that leads here.
            {"export.log", "the user's own export.log"},
            {"edits.log", "the user's own edits.log"},
            {"recording.log", "the user's own recording.log"},
            {".bashrc", "alias ls='ls --color=auto'\n"},
        };
        for (const auto& [name, bytes] : texts) write_bytes(outside() / name, bytes);
        testing::run_program({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                              "testsrc=size=320x240:rate=25:duration=8", "-f", "lavfi", "-i", "sine=duration=8",
                              "-c:v", "libx264", "-c:a", "aac", "-shortest", (outside() / "movie.mp4").string()});
        fs::copy_file(segment, outside() / "segment.ts");
        for (const auto& entry : fs::directory_iterator(outside())) {
            before_[entry.path().filename().string()] = read_bytes(entry.path());
        }
    }

    void expect_outside_unchanged() const {
        for (const auto& [name, bytes] : before_) {
            const fs::path file = outside() / name;
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << name << " is gone";
            EXPECT_TRUE(read_bytes(file) == bytes) << name << " was changed";
        }
    }

    std::map<std::string, std::string> before_;
    TempDir storage_{"crafted-project"};
};

void execute(const fs::path& database, const std::string& sql) {
    auto db = open_connection(database);
    if (!db.ok() || !db->execute_batch(sql).ok()) throw std::runtime_error("could not run: " + sql);
}

// project.db as the program left it before it recorded its builds (schema version 3).
void make_older_format(const fs::path& database) {
    execute(database,
            "DROP TABLE recording_master_sources; DROP TABLE recording_master_builds; "
            "DROP TABLE IF EXISTS export_folder_files; PRAGMA user_version = 3;");
}

void insert_full_recording(const testing::RecordedProject& made, const fs::path& output, const std::string& completed) {
    auto db = open_connection(made.project.database_path);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->execute("INSERT INTO recording_masters (id, project_id, output_path, status, progress, "
                            "encoding_path, source_duration_ms, source_segment_count, created_at_utc, "
                            "updated_at_utc, completed_at_utc) VALUES ('00000000-0000-4000-8000-00000000000a', ?1, "
                            "?2, 'completed', 1, 'stream_copy', 12000, 6, ?3, ?3, ?3)",
                            made.project.project.id, output.string(), completed)
                    .ok());
}

// A build record of this version for that row, claiming an outside file whose content the
// folder's author knows: its size and the fingerprint of what it holds.
void record_claimed_build(const testing::RecordedProject& made, const fs::path& output, const fs::path& claimed) {
    std::optional<StoredFileIdentity> file = file_identity(claimed);
    ASSERT_TRUE(file.has_value());
    file->modified_ns += 1'000'000'000;
    file->device.reset();
    file->inode.reset();
    file->fingerprint = content_fingerprint(claimed);
    FullRecordingBuild build;
    build.id = "00000000-0000-4000-8000-00000000000a";
    build.project_id = made.project.project.id;
    build.output_path = output.string();
    build.status = std::string(build_status::kCompleted);
    build.encoding_path = "stream_copy";
    build.source_duration_ms = 12000;
    build.source_segment_count = 6;
    build.sources_listed = false;
    build.file = file;
    build.created_at_utc = now_utc_rfc3339();
    build.completed_at_utc = build.created_at_utc;
    ASSERT_TRUE(record_earlier_build(made.project.database_path, build).ok());
}

// SHA-256 over a file's size and its blocks of 64 KiB at the start, middle and end, as anyone
// who knows the file's bytes can compute it: the previous version recorded this unkeyed form.
std::string unkeyed_fingerprint(const fs::path& file) {
    const std::string bytes = read_bytes(file);
    constexpr std::size_t kBlock = 64 * 1024;
    std::string sampled = std::to_string(bytes.size()) + "\n";
    if (bytes.size() <= 3 * kBlock) {
        sampled += bytes;
    } else {
        sampled += bytes.substr(0, kBlock) + bytes.substr(bytes.size() / 2 - kBlock / 2, kBlock) +
                   bytes.substr(bytes.size() - kBlock);
    }
    gchar* digest = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(sampled.data()),
                                                sampled.size());
    std::string text = std::string("sha256-3x64k:") + digest;
    g_free(digest);
    return text;
}

// The same claim with a fingerprint computed as anyone can: the unkeyed form the previous
// version recorded, or one keyed with the author's own key.
void record_forged_build(const testing::RecordedProject& made, const fs::path& output, const fs::path& claimed,
                         bool keyed_with_another_key) {
    record_claimed_build(made, output, claimed);
    std::string fingerprint = unkeyed_fingerprint(claimed);
    if (keyed_with_another_key) {
        fingerprint = "hmac-sha256-3x64k:" + fingerprint.substr(fingerprint.find(':') + 1);
    }
    execute(made.project.database_path, "UPDATE recording_master_builds SET file_fingerprint = '" + fingerprint + "'");
}

void insert_failed_export(const testing::RecordedProject& made, const fs::path& output) {
    auto db = open_connection(made.project.database_path);
    ASSERT_TRUE(db.ok());
    const std::string now = now_utc_rfc3339();
    ASSERT_TRUE(db->execute("INSERT INTO clips (id, project_id, start_time_ms, end_time_ms, title, notes, status, "
                            "target_format, created_at_utc, updated_at_utc) VALUES ('c-earlier', ?1, 0, 4000, "
                            "'Failed clip', '', 'ready', 'mp4', ?2, ?2)",
                            made.project.project.id, now)
                    .ok());
    ASSERT_TRUE(db->execute("INSERT INTO exports (id, clip_id, preset, output_path, status, progress, "
                            "created_at_utc) VALUES ('e-earlier', 'c-earlier', 'mp4-default', ?1, 'failed', 0, ?2)",
                            output.string(), now)
                    .ok());
}

TEST_F(CraftedProjectFolder, NothingOutsideTheProjectIsReplacedDeletedShownOrCut) {
    struct Case {
        std::string name;
        std::function<void(const testing::RecordedProject&, CraftedProjectFolder&)> craft;
        // The only media the project could cut a clip from lies outside it.
        bool media_only_outside = false;
        // A log not written, said once in the program log of an opening (relative to the project).
        std::string refused_log;
    };
    const auto link = [this](const testing::RecordedProject& made, const std::string& folder) {
        fs::remove_all(made.project.root_dir / folder);
        fs::create_directory_symlink(outside(), made.project.root_dir / folder);
    };
    const auto remove_segments = [](const testing::RecordedProject& made) {
        for (const auto& entry : fs::directory_iterator(made.recording_dir())) {
            if (entry.path().extension() == ".ts") fs::remove(entry.path());
        }
    };
    const std::vector<Case> cases = {
        {"exports/ linked, an older-format row naming secret.txt, completed far ahead",
         [&](const auto& made, auto&) {
             link(made, "exports");
             make_older_format(made.project.database_path);
             insert_full_recording(made, made.project.root_dir / "exports" / "secret.txt", "2999-01-01T00:00:00Z");
         }},
        {"exports/ linked, an older-format row naming movie.mp4, completed after it was written",
         [&](const auto& made, auto&) {
             link(made, "exports");
             make_older_format(made.project.database_path);
             insert_full_recording(made, made.project.root_dir / "exports" / "movie.mp4", now_utc_rfc3339());
         }},
        {"exports/ linked, a row of this version naming secret.txt with its size and fingerprint",
         [&](const auto& made, auto&) {
             link(made, "exports");
             const fs::path output = made.project.root_dir / "exports" / "secret.txt";
             insert_full_recording(made, output, now_utc_rfc3339());
             record_claimed_build(made, output, outside() / "secret.txt");
         }},
        {"temp/ linked", [&](const auto& made, auto&) { link(made, "temp"); }},
        {"logs/ linked to a folder of the user's", [&](const auto& made, auto&) { link(made, "logs"); }, false, "logs"},
        {"each log a link to a file of the user's",
         [&](const auto& made, auto&) {
             const fs::path logs = made.project.root_dir / "logs";
             fs::create_directories(logs);
             for (const std::string name : {"export.log", "edits.log", "recording.log", "streamlink.log", "ffmpeg.log"}) {
                 fs::remove(logs / name);
             }
             fs::create_symlink(outside() / ".bashrc", logs / "edits.log");
             fs::create_symlink(outside() / "export.log", logs / "export.log");
             fs::create_symlink(outside() / "recording.log", logs / "recording.log");
             fs::create_symlink(outside() / "secret.txt", logs / "streamlink.log");
             fs::create_symlink(outside() / "new.log", logs / "ffmpeg.log");
         },
         false, "logs/export.log"},
        {"exports/ linked, a row naming the user's movie.mp4 with its size and the unkeyed fingerprint",
         [&](const auto& made, auto&) {
             link(made, "exports");
             const fs::path output = made.project.root_dir / "exports" / "movie.mp4";
             insert_full_recording(made, output, now_utc_rfc3339());
             record_forged_build(made, output, outside() / "movie.mp4", false);
         }},
        {"exports/ linked, a row naming the user's movie.mp4 with a fingerprint keyed by its author",
         [&](const auto& made, auto&) {
             link(made, "exports");
             const fs::path output = made.project.root_dir / "exports" / "movie.mp4";
             insert_full_recording(made, output, now_utc_rfc3339());
             record_forged_build(made, output, outside() / "movie.mp4", true);
         }},
        {"exports/ linked, a failed export's row naming an empty file there",
         [&](const auto& made, auto&) {
             link(made, "exports");
             insert_failed_export(made, made.project.root_dir / "exports" / "Failed clip.mp4");
         }},
        {"recording/ linked",
         [&](const auto& made, auto&) {
             for (const auto& entry : fs::directory_iterator(made.recording_dir())) {
                 fs::copy_file(entry.path(), outside() / entry.path().filename(), fs::copy_options::skip_existing);
             }
             link(made, "recording");
         }},
        {"a segment that is a link out",
         [&](const auto& made, auto&) {
             const fs::path segment = made.project.root_dir / list_segments(made.project.database_path)->at(1).file_path;
             fs::remove(segment);
             fs::create_symlink(outside() / "segment.ts", segment);
         }},
        {"a full recording stored outside the project, the segments gone",
         [&](const auto& made, auto&) {
             remove_segments(made);
             insert_full_recording(made, outside() / "movie.mp4", now_utc_rfc3339());
             insert_failed_export(made, outside() / "secret.txt");
         },
         true},
        {"exports/ linked, a full recording the program did not write there, the segments gone",
         [&](const auto& made, auto&) {
             link(made, "exports");
             remove_segments(made);
             insert_full_recording(made, made.project.root_dir / "exports" / "movie.mp4", now_utc_rfc3339());
             insert_failed_export(made, made.project.root_dir / "exports" / "secret.txt");
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(storage_.path());
        fs::create_directories(storage_.path());
        before_.clear();
        auto made = testing::make_recorded_project(storage_.path() / "Show");
        testing::segment_like_the_recorder(made.recording_dir(), testing::generated_source({.seconds = 12}));
        made.index_playlist();
        close_session(made);
        fill_outside(made.project.root_dir / list_segments(made.project.database_path)->at(1).file_path);
        c.craft(made, *this);
        for (const auto& entry : fs::directory_iterator(outside())) {
            before_.try_emplace(entry.path().filename().string(), read_bytes(entry.path()));
        }
        const fs::path root = made.project.root_dir;

        // A busy machine may take long over the first opening and the build's checks.
        constexpr auto kPatient = 120s;
        testing::PrivateSessionBus bus;
        {
            HeadlessDriver driver({.env = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}}});
            const testing::Answer opened = driver.call("open_project", {{"path", root.string()}}, kPatient);
            driver.call("add_marker",
                        {{"request", {{"timestampMs", 500}, {"markerType", "marker"}, {"text", "m1; touch pwned; #"},
                                      {"priority", 1}}}},
                        kPatient);
            if (driver.call("start_master_export", json::object(), kPatient).ok) wait_for_build(driver);
            const testing::Answer clip =
                driver.call("create_clip", {{"request", {{"startTimeMs", 0}, {"endTimeMs", 4000}}}}, kPatient);
            if (clip.ok) {
                const testing::Answer exported = driver.call("start_export", {{"clipId", clip.value["id"]}}, kPatient);
                if (exported.ok) {
                    const json ended = final_export_event(driver, exported.value.get<std::string>());
                    if (c.media_only_outside) EXPECT_EQ(ended["event"], "export-failed") << ended.dump();
                } else if (c.media_only_outside) {
                    EXPECT_EQ(exported.error, "Source segments are unavailable and the full recording is not ready");
                }
                driver.call("open_export_location", {{"clipId", clip.value["id"]}}, kPatient);
                driver.call("open_export_location", {{"clipId", "c-earlier"}}, kPatient);
            }
            driver.call("open_master_location", json::object(), kPatient);
            const testing::Answer shown = driver.call("get_project_snapshot", json::object(), kPatient);
            if (shown.ok && c.media_only_outside) EXPECT_EQ(shown.value["previewKind"], "hls");
            driver.call("cleanup_source_segments", json::object(), kPatient);
            if (clip.ok) driver.call("delete_clip", {{"id", clip.value["id"]}}, kPatient);
            EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
            if (!c.refused_log.empty()) {
                const std::string said = "path=" + (root / c.refused_log).string() + "\n";
                const std::string text = driver.stderr_text();
                std::size_t times = 0;
                for (std::size_t at = text.find(said); at != std::string::npos; at = text.find(said, at + 1)) ++times;
                EXPECT_EQ(times, 1u) << text;
            }
            (void)opened;
        }
        {
            HeadlessDriver driver;
            driver.call("open_project", {{"path", root.string()}}, kPatient);
            EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
        }
        expect_outside_unchanged();
        // No log was started there either.
        for (const auto& entry : fs::directory_iterator(outside())) {
            const std::string name = entry.path().filename().string();
            EXPECT_TRUE(before_.contains(name) || entry.path().extension() != ".log") << name << " was made";
        }
        // Nothing that was outside was shown in the file manager.
        for (const testing::ShowItemsCall& call : bus.wait_for_calls(0, 0ms)) {
            for (const std::string& uri : call.uris) {
                for (const auto& [name, bytes] : before_) {
                    EXPECT_FALSE(uri.ends_with("/" + name)) << uri;
                }
            }
        }
    }
}

}  // namespace
}  // namespace tarvo
