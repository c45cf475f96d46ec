// The full recording through the headless driver: built when a recording stops, built and
// cancelled on request, revealed in the file manager, and the source segments cleaned up
// once it is verified.
#include "e2e/support/recording_flow_names.hpp"
#include "preview/support/raw_http.hpp"
#include "support/file_manager_stand_in.hpp"
#include "support/launch_counter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

namespace tarvo {
namespace {

using namespace recording_flow;
using testing::cleanup;
using testing::DriverOptions;
using testing::json;
using testing::wait_for_build;

// The tests expect the build to write the project "Show"'s full recording to exports under this
// name, which contains an em dash.
const std::string kFinalName = "Show \u2014 Full Recording.mp4";

// Reads the whole file into a string so that it can be compared byte for byte with HTTP response
// bodies.
std::string read_bytes(const fs::path& file) { return testing::read_text(file); }

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    // Lists only the direct entries of dir. fs::directory_iterator throws if dir cannot be opened,
    // so the folders checked must exist.
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

// A stopped project as a recording leaves it: segments cut by the recorder's segmenter from
// generated media, indexed, the session closed.
testing::RecordedProject recorded_project(const fs::path& folder, testing::SourceSpec spec = {}) {
    auto project = testing::make_recorded_project(folder);
    // The default spec gives the generated source's default settings. The playlist is indexed into
    // rows before the session is closed.
    testing::segment_like_the_recorder(project.recording_dir(), testing::generated_source(spec));
    project.index_playlist();
    project.close_session();
    return project;
}

// The bytes of [first, last] of a preview address, through the server.
testing::RawResponse get_range(const std::string& url, std::uint64_t first, std::uint64_t last) {
    const auto port = testing::port_of(url.substr(0, url.find('/', 7)));
    const std::string target = url.substr(url.find('/', 7));
    // The Range header is inclusive: first 0 and last 1023 asks for 1024 bytes.
    return testing::http_request(port, "GET", target,
                                 {{"Range", "bytes=" + std::to_string(first) + "-" + std::to_string(last)}});
}

TEST(FullRecording, ARecordingStoppedThroughTheDriverEndsWithAPlayableFullRecording) {
    FakeStreamlink fake("fr-e2e", {{"stream", {{"attempts", {{{"mode", "forever"}}}}}}});
    TempDir storage("fr-e2e-storage");
    HeadlessDriver driver;
    auto started = driver.call("start_recording", testing::start_args(storage.path(), "Show"));
    ASSERT_TRUE(started.ok) << started.error;
    // The folder is canonicalised so that the paths built from it compare equal to the outputPath
    // the driver reports.
    const fs::path folder = fs::canonical(storage.path()) / "Show";
    ASSERT_TRUE(driver.wait_for(testing::events_at_least("segment-completed", 2), 60s)) << driver.stderr_text();
    auto stopped = driver.call("stop_recording", json::object(), 30s);
    ASSERT_TRUE(stopped.ok) << stopped.error;

    // No start_master_export is sent: stopping the recording is enough to get a build, and
    // wait_for_build returns the build's final event.
    const json done = wait_for_build(driver);
    ASSERT_EQ(done["event"], "master-completed") << done.dump() << driver.stderr_text();
    const fs::path final_file = folder / "exports" / kFinalName;
    EXPECT_EQ(done["payload"]["status"], "completed");
    EXPECT_EQ(done["payload"]["progress"], 1);
    // stream_copy means the build copied the streams instead of re-encoding them.
    EXPECT_EQ(done["payload"]["encodingPath"], "stream_copy");
    EXPECT_EQ(done["payload"]["outputPath"], final_file.string());
    EXPECT_EQ(done["payload"]["projectId"], started.value["project"]["id"]);
    // The build's first progress event reports it as queued.
    const auto queued = driver.events("master-progress").front();
    EXPECT_EQ(queued["payload"]["status"], "queued");

    auto snapshot = driver.call("get_project_snapshot");
    ASSERT_TRUE(snapshot.ok) << snapshot.error;
    EXPECT_EQ(snapshot.value["masterRecording"]["status"], "completed");
    EXPECT_EQ(snapshot.value["masterRecording"]["id"], done["payload"]["id"]);
    // The full recording counts every segment in the snapshot as a source.
    EXPECT_EQ(snapshot.value["masterRecording"]["sourceSegmentCount"], snapshot.value["segments"].size());

    // With the sources cleaned up, the preview plays the full recording.
    auto cleaned = cleanup(driver);
    ASSERT_TRUE(cleaned.ok) << cleaned.error;
    EXPECT_EQ(cleaned.value["previewKind"], "master");
    EXPECT_EQ(cleaned.value["sourceSegmentsAvailable"], false);
    const std::string url = cleaned.value["previewUrl"];
    // "/master.mp4" is 11 characters long, so this compares exactly the ending of the URL.
    ASSERT_EQ(url.substr(url.size() - 11), "/master.mp4");

    const std::string file = read_bytes(final_file);
    const auto head = get_range(url, 0, 1023);
    EXPECT_EQ(head.status, 206);
    // The total after the slash must be the size of the file on disk.
    EXPECT_EQ(head.header("Content-Range"), "bytes 0-1023/" + std::to_string(file.size()));
    EXPECT_EQ(head.body, file.substr(0, 1024));
    // The inclusive range from size - 500 to size - 1 is the file's last 500 bytes.
    const auto tail = get_range(url, file.size() - 500, file.size() - 1);
    EXPECT_EQ(tail.status, 206);
    EXPECT_EQ(tail.body, file.substr(file.size() - 500));
    // FFmpeg plays the whole file from the server.
    EXPECT_NO_THROW(testing::run_program({"ffmpeg", "-nostdin", "-v", "error", "-i", url, "-f", "null", "-"}));
    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
}

class FullRecordingCommands : public ::testing::Test {
protected:
    // A recorded project opened in the driver with its full recording built.
    testing::RecordedProject built_project(HeadlessDriver& driver) {
        // EXPECT rather than ASSERT lets the project be returned even after a failure, so callers
        // check HasFailure before using it.
        auto project = recorded_project(storage_.path() / "Show");
        EXPECT_TRUE(driver.call("open_project", {{"path", project.project.root_dir.string()}}).ok);
        EXPECT_TRUE(driver.call("start_master_export").ok);
        EXPECT_EQ(wait_for_build(driver)["event"], "master-completed");
        return project;
    }

    TempDir storage_{"fr-commands"};
};

TEST_F(FullRecordingCommands, BuildRevealAndRefusals) {
    const auto project = recorded_project(storage_.path() / "Show");
    // The driver gets a private D-Bus session bus through DBUS_SESSION_BUS_ADDRESS, so its
    // requests to show a location arrive on that bus and can be read back.
    testing::PrivateSessionBus bus;
    HeadlessDriver driver({.env = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}}});

    // Before any project is opened, every full-recording command gets the same refusal.
    for (const char* command : {"start_master_export", "cancel_master_export", "open_master_location",
                                "cleanup_source_segments"}) {
        EXPECT_EQ(driver.call(command).error, "Project is not open") << command;
    }
    ASSERT_TRUE(driver.call("open_project", {{"path", project.project.root_dir.string()}}).ok);
    // With the project open but nothing built yet, cancel, reveal and cleanup each get a refusal
    // of their own.
    EXPECT_EQ(driver.call("cancel_master_export").error, "No full recording job is active");
    EXPECT_EQ(driver.call("open_master_location").error, "No full recording has been created");
    EXPECT_EQ(cleanup(driver).error, "A verified full recording is required before cleanup");

    auto id = driver.call("start_master_export");
    ASSERT_TRUE(id.ok) << id.error;
    ASSERT_TRUE(id.value.is_string());
    const json done = wait_for_build(driver);
    ASSERT_EQ(done["event"], "master-completed") << done.dump();
    EXPECT_EQ(done["payload"]["id"], id.value);

    ASSERT_TRUE(driver.call("open_master_location").ok);
    // Exactly one call must arrive, carrying exactly one URI: the built file.
    const auto calls = bus.wait_for_calls(1);
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].uris.size(), 1u);
    // g_filename_to_uri turns the absolute path into a file URI, percent-encoding characters such
    // as the em dash. The string it returns must be released with g_free.
    gchar* uri = g_filename_to_uri((project.project.root_dir / "exports" / kFinalName).c_str(), nullptr, nullptr);
    EXPECT_EQ(calls[0].uris[0], uri);
    g_free(uri);

    // A clip that was never exported, and one of another project.
    auto clip = driver.call("create_clip", {{"request", {{"startTimeMs", 0}, {"endTimeMs", 2000}}}});
    ASSERT_TRUE(clip.ok) << clip.error;
    EXPECT_EQ(driver.call("open_export_location", {{"clipId", clip.value["id"]}}).error,
              "This clip does not have an exported file");
    // An id with no row is refused with the database's no-row error.
    EXPECT_EQ(driver.call("open_export_location", {{"clipId", "00000000-0000-4000-8000-000000000000"}}).error,
              "Database error: Query returned no rows");
    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
}

TEST_F(FullRecordingCommands, RevealRefusesFilesOutsideExports) {
    const auto project = recorded_project(storage_.path() / "Show", {.seconds = 4});
    const fs::path outside = project.project.root_dir / "Show.mp4";
    testing::write_script(outside, "x");
    // A completed master row is written directly into the database, pointing at a file in the
    // project root rather than in exports.
    testing::raw_master(project.project.database_path, project.project.project.id, outside, "completed");
    HeadlessDriver driver;
    ASSERT_TRUE(driver.call("open_project", {{"path", project.project.root_dir.string()}}).ok);
    EXPECT_EQ(driver.call("open_master_location").error, "Path is outside the active project: " + outside.string());
    // Once the file is gone, reveal reports the missing file instead of the outside-project path.
    fs::remove(outside);
    EXPECT_EQ(driver.call("open_master_location").error,
              "The file " + outside.string() +
                  " is no longer there (it was moved or deleted), so it cannot be shown. Create the full recording "
                  "again.");
    EXPECT_EQ(driver.finish(), 0);
}

// Canceled while the copy runs: the copy's FFmpeg is ended, no re-encode is started, and
// nothing is left running or behind.
TEST_F(FullRecordingCommands, CancelStopsTheBuildAndLeavesNothingRunning) {
    const auto project = recorded_project(storage_.path() / "Show", {.seconds = 4});
    const fs::path tools = storage_.path() / "tools";
    fs::create_directories(tools);
    // The counted ffmpeg appends its pid to runs.log and then execs sleep. exec keeps that pid, so
    // the logged pid is the very process that must disappear.
    testing::LaunchCounter ffmpeg(tools / "ffmpeg",
                                  "echo $$ >> '" + (tools / "runs.log").string() + "'\nexec sleep 60\n");
    HeadlessDriver driver({.env = {{"TARVO_FFMPEG_PATH", (tools / "ffmpeg").string()}}});
    ASSERT_TRUE(driver.call("open_project", {{"path", project.project.root_dir.string()}}).ok);
    ASSERT_TRUE(driver.call("start_master_export").ok);
    // A second start is refused while the first build is still running.
    EXPECT_EQ(driver.call("start_master_export").error, "The full recording is already being finalized");
    // The copy's FFmpeg is running: it has noted itself.
    for (int i = 0; i < 3000 && testing::read_text(tools / "runs.log").empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(testing::read_text(tools / "runs.log").empty());
    ASSERT_EQ(ffmpeg.launches(), 1u);

    auto canceled = driver.call("cancel_master_export");
    ASSERT_TRUE(canceled.ok) << canceled.error;
    EXPECT_TRUE(canceled.value.is_null());
    // The job had ended before the answer: its final events are out.
    const auto completed = driver.events("master-completed");
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0]["payload"]["status"], "canceled");
    EXPECT_EQ(completed[0]["payload"]["error"], "The requested operation was canceled");
    EXPECT_EQ(driver.call("cancel_master_export").error, "No full recording job is active");
    // If the launch count is still one, no second FFmpeg run (such as a re-encode) was started
    // after the cancel.
    EXPECT_EQ(ffmpeg.launches(), 1u) << "a re-encode was started after the cancel";
    std::ifstream runs(tools / "runs.log");
    std::size_t count = 0;
    // Each logged pid must be gone within 5 s, and exactly one pid must have been logged.
    for (std::string pid; std::getline(runs, pid); ++count) {
        EXPECT_TRUE(testing::wait_until_gone(std::stoi(pid), 5s)) << pid;
    }
    EXPECT_EQ(count, 1u);
    // The build never went past the copy.
    for (const auto& progress : driver.events("master-progress")) {
        EXPECT_NE(progress["payload"]["encodingPath"], "reencoded") << progress.dump();
    }
    auto snapshot = driver.call("get_project_snapshot");
    EXPECT_EQ(snapshot.value["masterRecording"]["status"], "canceled");
    // Neither temp nor exports may keep a partial file from the cancelled build.
    EXPECT_TRUE(names_in(project.project.root_dir / "temp").empty());
    EXPECT_TRUE(names_in(project.project.root_dir / "exports").empty());
    EXPECT_EQ(driver.finish(), 0);
}

// Closing the program while a build runs: the build is canceled, not left half-written, and
// its FFmpeg does not outlive the program.
TEST_F(FullRecordingCommands, ExitEndsARunningBuildAndItsFfmpeg) {
    const auto project = recorded_project(storage_.path() / "Show", {.seconds = 4});
    const fs::path tools = storage_.path() / "tools";
    fs::create_directories(tools);
    testing::write_script(tools / "ffmpeg",
                          "#!/bin/sh\necho $$ >> '" + (tools / "runs.log").string() + "'\nexec sleep 60\n");
    HeadlessDriver driver({.env = {{"TARVO_FFMPEG_PATH", (tools / "ffmpeg").string()}}});
    ASSERT_TRUE(driver.call("open_project", {{"path", project.project.root_dir.string()}}).ok);
    ASSERT_TRUE(driver.call("start_master_export").ok);
    // Waits up to 1000 times 10 ms for the script to log its pid, which shows the build's FFmpeg
    // is running.
    for (int i = 0; i < 1000 && !fs::exists(tools / "runs.log"); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(tools / "runs.log"));

    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
    std::ifstream runs(tools / "runs.log");
    std::size_t count = 0;
    // No waiting is allowed here: every logged FFmpeg must already be gone when finish returns.
    // More than one launch is accepted.
    for (std::string pid; std::getline(runs, pid); ++count) EXPECT_TRUE(testing::process_gone(std::stoi(pid))) << pid;
    EXPECT_GE(count, 1u);
    const auto completed = driver.events("master-completed");
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0]["payload"]["status"], "canceled");
    // The stored master row is also left as canceled, not as a half-finished build.
    const auto master = load_recording_master(project.project.database_path);
    ASSERT_TRUE(master.ok() && master->has_value());
    EXPECT_EQ((*master)->status, "canceled");
    EXPECT_TRUE(names_in(project.project.root_dir / "temp").empty());
    EXPECT_TRUE(names_in(project.project.root_dir / "exports").empty());
}

TEST_F(FullRecordingCommands, StartAndCleanUpRefuseWhileSomethingRuns) {
    const auto project = recorded_project(storage_.path() / "Show", {.seconds = 4});
    HeadlessDriver driver({.test_hooks = true});
    ASSERT_TRUE(driver.call("open_project", {{"path", project.project.root_dir.string()}}).ok);
    ASSERT_TRUE(driver.call("start_master_export").ok);
    ASSERT_EQ(wait_for_build(driver)["event"], "master-completed");
    const std::string id = project.project.project.id;

    struct Case {
        std::string kind;
        std::string job_id;
        std::string cleanup_error;
    };
    for (const Case& c : std::vector<Case>{
             {"export", "some-export", "Wait for clip exports to finish before removing source segments"},
             {"master", id, "Wait for full recording finalization to finish"},
             {"recording", id, "Stop recording before removing source segments"},
         }) {
        // Each case registers a job of its kind through the test hook, and cleanup must then
        // refuse with that kind's message.
        auto spawned = driver.call("test:spawn_job", {{"kind", c.kind}, {"id", c.job_id}});
        ASSERT_TRUE(spawned.ok) << spawned.error;
        // The first case also waits out the end of the build's task.
        const auto refused = c.kind == "export" ? cleanup(driver) : driver.call("cleanup_source_segments");
        EXPECT_EQ(refused.error, c.cleanup_error) << c.kind;
        if (c.kind == "recording") {
            // A running recording also blocks starting a new build.
            EXPECT_EQ(driver.call("start_master_export").error, "Stop recording before creating the full recording");
        }
    }
    // Nothing was deleted by any refusal.
    EXPECT_EQ(testing::segment_files(project.recording_dir()).size(), testing::playlist_entries(project.recording_dir() / "live.m3u8").size());
    EXPECT_EQ(driver.finish(), 0);
}

TEST_F(FullRecordingCommands, CleanUpDeletesOnlyTheRowsFilesAndThePlaylist) {
    const auto project = recorded_project(storage_.path() / "Show");
    const fs::path recording = project.recording_dir();
    // This segment file has no row; cleanup must leave it in place while deleting the files named
    // by rows and the playlist.
    testing::write_script(recording / "segment_999999.ts", "orphan: no row");
    HeadlessDriver driver;
    ASSERT_TRUE(driver.call("open_project", {{"path", project.project.root_dir.string()}}).ok);
    ASSERT_TRUE(driver.call("start_master_export").ok);
    ASSERT_EQ(wait_for_build(driver)["event"], "master-completed");
    const fs::path final_file = project.project.root_dir / "exports" / kFinalName;
    const std::string before = read_bytes(final_file);
    const auto rows = *list_segments(project.project.database_path);

    auto cleaned = cleanup(driver);
    ASSERT_TRUE(cleaned.ok) << cleaned.error;
    // Only the orphan is left, so live.m3u8 was removed along with the files named by rows.
    EXPECT_EQ(names_in(recording), std::set<std::string>{"segment_999999.ts"});
    EXPECT_EQ(read_bytes(final_file), before);
    // The rows themselves stay: the segment list has the same length as before the cleanup.
    EXPECT_EQ(cleaned.value["segments"].size(), rows.size());
    EXPECT_EQ(cleaned.value["sourceSegmentsAvailable"], false);
    EXPECT_EQ(cleaned.value["masterRecording"]["status"], "completed");

    // Again: nothing left to delete, the same project.
    auto again = cleanup(driver);
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_EQ(names_in(recording), std::set<std::string>{"segment_999999.ts"});
    EXPECT_EQ(again.value["segments"], cleaned.value["segments"]);
    EXPECT_EQ(again.value["masterRecording"], cleaned.value["masterRecording"]);
    // And a rebuild from nothing is refused: the full recording is the only copy now.
    EXPECT_EQ(driver.call("start_master_export").error, "No completed source segments are available");
    EXPECT_EQ(driver.finish(), 0);
}

// The full recording is checked again before the only other copy goes.
TEST_F(FullRecordingCommands, CleanUpRefusesAFullRecordingThatIsShortOrMissing) {
    HeadlessDriver driver;
    const auto project = built_project(driver);
    // built_project reports its failures with EXPECT, so the test stops here if the build did not
    // complete.
    ASSERT_FALSE(HasFailure());
    const fs::path final_file = project.project.root_dir / "exports" / kFinalName;
    const auto on_disk = names_in(project.recording_dir());

    // Cut to 3 s of the 12 s recorded, still a valid H.264/AAC file.
    const fs::path cut = storage_.path() / "cut.mp4";
    // -t 3 with -c copy keeps the first 3 s without re-encoding, and the result then replaces the
    // built file under the same name.
    testing::run_program({"ffmpeg", "-nostdin", "-v", "error", "-i", final_file.string(), "-t", "3", "-c", "copy",
                          cut.string()});
    fs::rename(cut, final_file);
    const std::string error = cleanup(driver).error;
    // rfind(prefix, 0) == 0 checks that the error starts with this text; the durations that follow
    // it are not pinned.
    EXPECT_EQ(error.rfind("The full recording is shorter than its source segments (", 0), 0u) << error;
    EXPECT_EQ(names_in(project.recording_dir()), on_disk);

    fs::remove(final_file);
    // A missing file gets its own refusal, and the source segments again stay untouched.
    EXPECT_EQ(cleanup(driver).error, "The file " + final_file.string() +
                                         " is no longer there (it was moved or deleted), so the source segments were "
                                         "not removed. Put the full recording back, or create it again, then remove "
                                         "the sources.");
    EXPECT_EQ(names_in(project.recording_dir()), on_disk);
    EXPECT_EQ(driver.finish(), 0);
}

// Another file of the full recording's length at its name passes every probe; only the build's
// record of its own file (its facts, then what it holds) tells them apart, and nothing is
// deleted over a file it did not make.
TEST_F(FullRecordingCommands, CleanUpRefusesAFullRecordingReplacedByAnotherOfTheSameLength) {
    HeadlessDriver driver;
    const auto project = built_project(driver);
    ASSERT_FALSE(HasFailure());
    const fs::path final_file = project.project.root_dir / "exports" / kFinalName;
    const auto on_disk = names_in(project.recording_dir());

    // The same length and index, other media in the middle.
    const fs::path other = storage_.path() / "other.mp4";
    // The copy is overwritten at its midpoint with 15 bytes ("another program" is 15 characters
    // long), so its size stays the same and only its content differs.
    fs::copy_file(final_file, other);
    {
        std::fstream bytes(other, std::ios::in | std::ios::out | std::ios::binary);
        bytes.seekp(static_cast<std::streamoff>(fs::file_size(other) / 2));
        bytes.write("another program", 15);
    }
    // The copy's modification time is set 3 s past the original's, and the rename then puts it in
    // the original's place.
    fs::last_write_time(other, fs::last_write_time(final_file) + 3s);
    ASSERT_EQ(fs::file_size(other), fs::file_size(final_file));
    fs::rename(other, final_file);
    EXPECT_EQ(cleanup(driver).error,
              "The full recording \"" + final_file.string() +
                  "\" is not the file its build made: its size, modification time and content were checked against "
                  "what the build recorded and differ (it was replaced or changed since). The source segments were "
                  "not removed; create the full recording again, then remove them");
    EXPECT_EQ(names_in(project.recording_dir()), on_disk);
    EXPECT_EQ(driver.finish(), 0);
}

// A row whose file lies outside the recording folder is found before anything is deleted.
TEST_F(FullRecordingCommands, CleanUpChecksEveryPathBeforeTheFirstDeletion) {
    const auto project = recorded_project(storage_.path() / "Show");
    HeadlessDriver driver;
    ASSERT_TRUE(driver.call("open_project", {{"path", project.project.root_dir.string()}}).ok);
    ASSERT_TRUE(driver.call("start_master_export").ok);
    ASSERT_EQ(wait_for_build(driver)["event"], "master-completed");

    // Placed last on the timeline, after segments that would otherwise go first.
    const fs::path stray = project.project.root_dir / "exports" / "keep.ts";
    testing::write_script(stray, "not a segment");
    Segment row;
    row.id = "stray";
    row.recording_session_id = project.session_id;
    row.sequence_number = 999;
    // The ".." leads out of the recording folder to the stray file in exports.
    row.file_path = "recording/../exports/keep.ts";
    // A start of 1000000 ms places this row after every real segment on the timeline. The
    // unchanged folder listing below then shows that the refusal came before any earlier file was
    // deleted.
    row.timeline_start_ms = 1000000;
    row.duration_ms = 1;
    row.status = "complete";
    row.created_at_utc = "2024-01-01T00:00:00Z";
    ASSERT_TRUE(insert_segment(project.project.database_path, row).ok());
    const auto on_disk = names_in(project.recording_dir());

    // The refusal names the resolved path of the stray file, and both the stray file and the
    // segments stay on disk.
    EXPECT_EQ(cleanup(driver).error, "Path is outside the active project: " + stray.string());
    EXPECT_EQ(names_in(project.recording_dir()), on_disk);
    EXPECT_TRUE(fs::exists(stray));
    EXPECT_EQ(driver.finish(), 0);
}

}  // namespace
}  // namespace tarvo
