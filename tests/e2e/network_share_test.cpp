// A project on a network share, through a FUSE passthrough with a share's quirks: two clients
// of one share whose locks do not reach each other, a share that reports no size, and a share
// whose server goes away.
#include "e2e/support/recording_flow_names.hpp"
#include "project/project_hold.hpp"
#include "support/counted_frames.hpp"
#include "support/share_mount.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace tarvo {
namespace {

using namespace recording_flow;
using testing::json;
using testing::ShareMount;

#define MOUNT_OR_SKIP(share) \
    if (!(share).mounted()) GTEST_SKIP() << (share).why()

json marker_request(std::int64_t at_ms, int n) {
    return {{"request",
             {{"timestampMs", at_ms}, {"markerType", "marker"}, {"text", "mark " + std::to_string(n)}, {"priority", 1}}}};
}

// Two clients of one share: A records through one mount, B opens the project through another
// whose locks A's never meet. B is refused by name and changes nothing: A's session and reserve
// stay, every edit A was answered for is kept, and the database is whole. The recording itself
// is a plain one through the share: a row for every file, a full recording as long as its
// segments. Once A is gone, B opens the project.
TEST(NetworkShare, ASecondClientIsRefusedWhileTheFirstRecords) {
    TempDir server("share-server");
    ShareMount mount_a(server.path(), {});
    MOUNT_OR_SKIP(mount_a);
    ShareMount mount_b(server.path(), {});
    MOUNT_OR_SKIP(mount_b);
    FakeStreamlink fake("share-two-clients", {{"stream", {{"attempts", {{{"mode", "forever"}}}}}}});

    HeadlessDriver a;
    const auto started = a.call("start_recording", testing::start_args(mount_a.path(), "Show"));
    ASSERT_TRUE(started.ok) << started.error;
    ASSERT_TRUE(a.wait_for(testing::events_at_least("segment-completed", 1), 40s)) << a.stderr_text();
    const fs::path on_server = server.path() / "Show";
    const fs::path reserve = on_server / "temp" / "recording-reserve.bin";
    ASSERT_TRUE(fs::exists(reserve));

    HeadlessDriver b;
    const std::string refused = project_open_elsewhere("Show");
    EXPECT_EQ(testing::refusal(b, "open_project", {{"path", (mount_b.path() / "Show").string()}}), refused);

    // A goes on for about 40 s in all, answering edits; B tries again meanwhile.
    std::set<std::string> answered;
    for (int n = 0; testing::count_events(a.lines(), "segment-completed") < 7; ++n) {
        const auto marked = a.call("add_marker", marker_request(n * 500, n));
        if (marked.ok) answered.insert(marked.value["id"].get<std::string>());
        if (n % 10 == 5) {
            EXPECT_EQ(testing::refusal(b, "open_project", {{"path", (mount_b.path() / "Show").string()}}), refused);
        }
        ASSERT_LT(n, 400) << a.stderr_text();
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_FALSE(answered.empty());
    const auto sessions = testing::sql_rows(on_server / "project.db", "SELECT status, error_message FROM recording_sessions");
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]["status"], "recording");
    EXPECT_EQ(sessions[0]["error_message"], nullptr);
    EXPECT_TRUE(fs::exists(reserve));

    const auto stopped = a.call("stop_recording", json::object(), 30s);
    ASSERT_TRUE(stopped.ok) << stopped.error;
    EXPECT_EQ(stopped.value["project"]["status"], "stopped");
    const json built = testing::wait_for_build(a);
    ASSERT_EQ(built["event"], "master-completed") << built.dump() << a.stderr_text();

    EXPECT_EQ(testing::sql_rows(on_server / "project.db", "PRAGMA integrity_check")[0]["integrity_check"], "ok");
    std::set<std::string> kept;
    for (const json& row : testing::sql_rows(on_server / "project.db", "SELECT id FROM markers")) {
        kept.insert(row["id"].get<std::string>());
    }
    for (const std::string& id : answered) EXPECT_TRUE(kept.contains(id)) << id;

    // Rows = files, and the full recording holds them all.
    const json snapshot = testing::snapshot(a);
    std::set<std::string> rows;
    std::int64_t segments_ms = 0;
    for (const json& segment : snapshot["segments"]) {
        rows.insert(segment["filePath"].get<std::string>());
        segments_ms += segment["durationMs"].get<std::int64_t>();
    }
    std::set<std::string> files;
    for (const std::string& name : testing::segment_files(on_server / "recording")) files.insert("recording/" + name);
    EXPECT_EQ(rows, files);
    EXPECT_GE(segments_ms, 35000);
    const fs::path full = on_server / "exports" / "Show \u2014 Full Recording.mp4";
    const double full_seconds = std::stod(testing::run_media_tool(
        "ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", full.string()}));
    EXPECT_NEAR(full_seconds * 1000.0, static_cast<double>(segments_ms), 500.0);
    EXPECT_EQ(a.finish(), 0) << a.stderr_text();
    // On a share the journal is emptied by each commit (or gone, where a connection of another
    // kind wrote last): with bytes in it, every transaction would open and read it first.
    const fs::path journal = on_server / "project.db-journal";
    EXPECT_EQ(fs::exists(journal) ? fs::file_size(journal) : 0u, 0u);

    const json opened = testing::open_project(b, mount_b.path() / "Show");
    EXPECT_EQ(opened["project"]["status"], "stopped");
    EXPECT_EQ(opened["recoveredInterruptedRecording"], false);
    EXPECT_EQ(b.finish(), 0);
}

// A share whose client reports no size (statfs with no blocks) is not full: a recording
// starts there and stops as usual.
TEST(NetworkShare, AShareThatReportsNoSizeRecords) {
    TempDir server("share-no-size");
    ShareMount share(server.path(), {.no_size = true});
    MOUNT_OR_SKIP(share);
    FakeStreamlink fake("share-no-size", {{"stream", {{"attempts", {{{"mode", "forever"}}}}}}});
    HeadlessDriver driver;
    const auto started = driver.call("start_recording", testing::start_args(share.path(), "Show"));
    ASSERT_TRUE(started.ok) << started.error;
    ASSERT_TRUE(driver.wait_for(testing::events_at_least("segment-completed", 1), 40s)) << driver.stderr_text();
    const auto stopped = driver.call("stop_recording", json::object(), 30s);
    ASSERT_TRUE(stopped.ok) << stopped.error;
    EXPECT_EQ(stopped.value["project"]["status"], "stopped");
    EXPECT_EQ(testing::wait_for_build(driver)["event"], "master-completed");
    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
}

// A project whose share's server is away (every call answers EIO, or the client's mount is
// gone) is told as a folder that cannot be read, not as a folder that holds no project; once
// the server answers again, it opens.
TEST(NetworkShare, AProjectWhoseShareDoesNotAnswerIsToldSo) {
    TempDir server("share-away");
    testing::stopped_recorded_project(server.path() / "Show", 4);
    ShareMount share(server.path(), {});
    MOUNT_OR_SKIP(share);
    HeadlessDriver driver;
    const fs::path project = share.path() / "Show";
    for (int error : {EIO, ETIMEDOUT}) {
        SCOPED_TRACE(error);
        share.fail_with(error);
        const std::string refused = testing::refusal(driver, "open_project", {{"path", project.string()}});
        EXPECT_EQ(refused, "The folder " + project.string() +
                               " cannot be read: the disk or network share holding it is not answering, so the "
                               "project could not be opened. Nothing in it was changed. Check that the disk or share "
                               "is connected, then open it again.");
    }
    share.answer();
    EXPECT_EQ(testing::open_project(driver, project)["project"]["name"], "Show");
    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
}

// A share mounted "soft" whose server stops answering: every call times out. The recording
// ends saying that the project's folder can no longer be reached, not as a stream that dropped
// and reconnects.
TEST(NetworkShare, ASoftMountThatTimesOutEndsTheRecordingInWords) {
    TempDir server("share-soft");
    ShareMount share(server.path(), {});
    MOUNT_OR_SKIP(share);
    FakeStreamlink fake("share-soft", {{"stream", {{"attempts", {{{"mode", "forever"}}}}}}});
    HeadlessDriver driver;
    const auto started = driver.call("start_recording", testing::start_args(share.path(), "Show"));
    ASSERT_TRUE(started.ok) << started.error;
    ASSERT_TRUE(driver.wait_for(testing::events_at_least("segment-completed", 1), 40s)) << driver.stderr_text();
    share.fail_with(ETIMEDOUT);
    ASSERT_TRUE(driver.wait_for(testing::status_reached("failed"), 60s)) << driver.stderr_text();
    const auto updates = driver.events("recording-update");
    for (const json& update : updates) EXPECT_NE(update["payload"]["status"], "reconnecting") << update.dump();
    const std::string message = updates.back()["payload"]["message"].get<std::string>();
    EXPECT_EQ(message.rfind("The folder " + (share.path() / "Show").string() + " can no longer be reached, so the "
                            "recording stopped.", 0),
              0u)
        << message;
    share.answer();
    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
}

// A share refuses to remove a file that is open. Remove sources with one segment held open by
// another program removes the others, names the one it kept and what to do, in words; the
// rows still match the files; once the file is closed, the rest goes.
TEST(NetworkShare, ASegmentHeldOpenByAnotherProgramIsNamedAndKept) {
    TempDir server("share-busy");
    const auto made = testing::stopped_recorded_project(server.path() / "Show", 8);
    ShareMount share(server.path(), {.busy_open_files = true});
    MOUNT_OR_SKIP(share);
    HeadlessDriver driver;
    const fs::path project = share.path() / "Show";
    testing::open_project(driver, project);
    ASSERT_TRUE(driver.call("start_master_export").ok);
    ASSERT_EQ(testing::wait_for_build(driver)["event"], "master-completed") << driver.stderr_text();

    const std::set<std::string> before = testing::segment_files(server.path() / "Show" / "recording");
    ASSERT_EQ(before.size(), 4u);
    const std::string held = *std::next(before.begin());
    {
        std::ifstream other(project / "recording" / held);
        ASSERT_TRUE(other.is_open());
        const auto refused = testing::cleanup(driver);
        ASSERT_FALSE(refused.ok);
        EXPECT_EQ(refused.error, "Removed 3 of 4 source segments. recording/" + held +
                                     " is in use by another program, so it was kept. Close it in the program that "
                                     "has it open, then remove the sources again.");
        EXPECT_EQ(testing::segment_files(server.path() / "Show" / "recording"), std::set<std::string>{held});
        // Every row still there; the snapshot tells which files remain.
        const json snapshot = testing::snapshot(driver);
        EXPECT_EQ(snapshot["segments"].size(), 4u);
    }
    const auto cleaned = testing::cleanup(driver);
    ASSERT_TRUE(cleaned.ok) << cleaned.error;
    EXPECT_EQ(cleaned.value["sourceSegmentsAvailable"], false);
    EXPECT_TRUE(testing::segment_files(server.path() / "Show" / "recording").empty());
    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
    (void)made;
}

// The "folder-answering" events so far.
std::vector<json> folder_answers(const HeadlessDriver& driver) { return driver.events("folder-answering"); }

auto folder_answer_count(std::size_t count) {
    return [count](const std::vector<json>& lines) { return testing::count_events(lines, "folder-answering") >= count; };
}

// A share mounted "hard" whose server went away: every call waits, no error comes. A command
// the window waits on that has not come back within about 10 s tells the window that the
// project's folder does not answer; once the server answers again, the command answers and the
// window is told that the folder answers.
TEST(NetworkShare, ACommandLeftWaitingByAShareThatDoesNotAnswerIsToldSo) {
    TempDir server("share-hang");
    testing::stopped_recorded_project(server.path() / "Show", 4);
    ShareMount share(server.path(), {});
    MOUNT_OR_SKIP(share);
    HeadlessDriver driver;
    const fs::path project = share.path() / "Show";
    testing::open_project(driver, project);
    ASSERT_TRUE(testing::snapshot(driver).is_object());

    share.hang();
    const auto asked = std::chrono::steady_clock::now();
    const std::int64_t waiting = driver.send("get_project_snapshot");
    ASSERT_TRUE(driver.wait_for(folder_answer_count(1), 30s)) << driver.stderr_text();
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 9s);
    const json told = folder_answers(driver)[0]["payload"];
    EXPECT_EQ(told["folder"], project.string());
    EXPECT_EQ(told["answering"], false);
    EXPECT_EQ(told["message"], "The disk or network share holding " + project.string() +
                                   " is not answering. Waiting for it to answer again; nothing is lost.");

    share.answer();
    const auto answered = driver.wait_answer(waiting, 30s);
    EXPECT_TRUE(answered.ok) << answered.error;
    ASSERT_TRUE(driver.wait_for(folder_answer_count(2), 10s)) << driver.stderr_text();
    const json back = folder_answers(driver)[1]["payload"];
    EXPECT_EQ(back["folder"], project.string());
    EXPECT_EQ(back["answering"], true);
    EXPECT_EQ(back["message"], nullptr);
    EXPECT_EQ(folder_answers(driver).size(), 2u);
    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
}

// The same share under a recording, with nothing asked of the program meanwhile: the
// recording's own watch of its folder tells the window, and once the server answers the
// recording goes on and stops as usual, every file with its row.
TEST(NetworkShare, ARecordingWhoseShareStopsAnsweringTellsSoAndGoesOn) {
    TempDir server("share-hang-recording");
    ShareMount share(server.path(), {});
    MOUNT_OR_SKIP(share);
    FakeStreamlink fake("share-hang-recording", {{"stream", {{"attempts", {{{"mode", "forever"}}}}}}});
    HeadlessDriver driver;
    const auto started = driver.call("start_recording", testing::start_args(share.path(), "Show"));
    ASSERT_TRUE(started.ok) << started.error;
    ASSERT_TRUE(driver.wait_for(testing::events_at_least("segment-completed", 1), 40s)) << driver.stderr_text();
    EXPECT_TRUE(folder_answers(driver).empty());

    share.hang();
    ASSERT_TRUE(driver.wait_for(folder_answer_count(1), 30s)) << driver.stderr_text();
    const json told = folder_answers(driver)[0]["payload"];
    EXPECT_EQ(told["answering"], false);
    EXPECT_NE(told["folder"].get<std::string>().find("Show"), std::string::npos) << told.dump();
    share.answer();
    ASSERT_TRUE(driver.wait_for(folder_answer_count(2), 30s)) << driver.stderr_text();
    EXPECT_EQ(folder_answers(driver)[1]["payload"]["answering"], true);

    const std::size_t completed = testing::count_events(driver.lines(), "segment-completed");
    ASSERT_TRUE(driver.wait_for(testing::events_at_least("segment-completed", completed + 1), 40s))
        << driver.stderr_text();
    const auto stopped = driver.call("stop_recording", json::object(), 30s);
    ASSERT_TRUE(stopped.ok) << stopped.error;
    EXPECT_EQ(stopped.value["project"]["status"], "stopped");
    std::set<std::string> rows;
    for (const json& segment : stopped.value["segments"]) rows.insert(segment["filePath"].get<std::string>());
    std::set<std::string> files;
    for (const std::string& name : testing::segment_files(server.path() / "Show" / "recording")) {
        files.insert("recording/" + name);
    }
    EXPECT_EQ(rows, files);
    EXPECT_EQ(testing::wait_for_build(driver)["event"], "master-completed");
    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
}

// Waits until the share's trace, past its first `from` bytes, holds a call line with `text`.
bool traced_after(const fs::path& trace, std::size_t from, const std::string& text) {
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < give_up) {
        const std::string calls = testing::read_text(trace);
        if (calls.size() > from && calls.find(text, from) != std::string::npos) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// A stopped project "Far" on a share that traces its calls and can be told to hold them, a near
// folder beside it, and the stand-in streamlink streaming for as long as asked.
struct FarAndNear {
    explicit FarAndNear(const std::string& name)
        : server(name), traces(name + "-trace"), trace(traces.path() / "calls"), near(name + "-near"),
          fake(name, {{"stream", {{"attempts", {{{"mode", "forever"}}}}}}}) {
        testing::stopped_recorded_project(server.path() / "Far", 2);
        share.emplace(server.path(), ShareMount::Quirks{.trace = trace});
    }
    fs::path far() const { return share->path() / "Far"; }
    // Where the trace ends now: what comes after it was called from here on.
    std::size_t traced() const { return testing::read_text(trace).size(); }

    TempDir server;
    TempDir traces;
    fs::path trace;
    TempDir near;
    FakeStreamlink fake;
    std::optional<ShareMount> share;
};

// The recording of "Show" is the open project, and Stop ends it.
void expect_show_recording_then_stopped(HeadlessDriver& driver) {
    const auto shown = driver.call("get_project_snapshot", json::object(), 20s);
    ASSERT_TRUE(shown.ok) << shown.error << driver.stderr_text();
    EXPECT_EQ(shown.value["project"]["name"], "Show");
    EXPECT_EQ(shown.value["project"]["status"], "recording");
    const auto stopped = driver.call("stop_recording", json::object(), 30s);
    ASSERT_TRUE(stopped.ok) << stopped.error;
    EXPECT_EQ(stopped.value["project"]["status"], "stopped");
}

// A share that stops answering in the middle of a command that gives back or makes a project
// there holds up that command only: with a single runtime thread, a project on a near disk
// opens and answers its snapshot meanwhile, and once the share answers, so does the command.
TEST(NetworkShare, ACommandWaitingOnAShareHoldsUpNoOther) {
    FarAndNear folders("share-stall");
    ShareMount& share = *folders.share;
    MOUNT_OR_SKIP(share);
    testing::stopped_recorded_project(folders.near.path() / "Near", 2);
    HeadlessDriver driver({.args = {"--threads", "1"}});
    testing::open_project(driver, folders.far());

    // Giving the project back empties its lock file's mark first: that call waits.
    std::size_t seen = folders.traced();
    share.hang_calls_on(std::string(ProjectHold::kLockFileName));
    const std::int64_t closing = driver.send("close_project");
    ASSERT_TRUE(traced_after(folders.trace, seen, " truncate /Far/project.lock ")) << driver.stderr_text();
    const auto opened = driver.call("open_project", {{"path", (folders.near.path() / "Near").string()}}, 20s);
    share.answer();
    ASSERT_TRUE(opened.ok) << opened.error << driver.stderr_text();
    const auto closed = driver.wait_answer(closing, 30s);
    EXPECT_TRUE(closed.ok) << closed.error;

    // Making a project there waits once it comes to the project's database.
    seen = folders.traced();
    share.hang_calls_on("project.db");
    const std::int64_t starting = driver.send("start_recording", testing::start_args(share.path(), "Show"));
    ASSERT_TRUE(traced_after(folders.trace, seen, " /Show/project.db")) << driver.stderr_text();
    const auto shown = driver.call("get_project_snapshot", json::object(), 20s);
    share.answer();
    ASSERT_TRUE(shown.ok) << shown.error << driver.stderr_text();
    EXPECT_EQ(shown.value["project"]["id"], opened.value["project"]["id"]);
    const auto started = driver.wait_answer(starting, 30s);
    ASSERT_TRUE(started.ok) << started.error;
    EXPECT_EQ(started.value["project"]["name"], "Show");
    const auto stopped = driver.call("stop_recording", json::object(), 30s);
    EXPECT_TRUE(stopped.ok) << stopped.error;
    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
}

// The user goes back to the launch view (which gives the open project up) while a start is
// still letting go of the project it replaces: the start's new project, already the open one
// but with no recording in the slot yet, is not given up under it. The window goes on showing
// the recording, and Stop ends it.
TEST(NetworkShare, AProjectGivenUpWhileAStartReplacesItKeepsTheStartsRecordingOpen) {
    FarAndNear folders("share-close-start");
    ShareMount& share = *folders.share;
    MOUNT_OR_SKIP(share);
    HeadlessDriver driver;
    testing::open_project(driver, folders.far());

    // The start's new project is made and opened; giving Far back waits on the share.
    const std::size_t seen = folders.traced();
    share.hang_calls_on(std::string(ProjectHold::kLockFileName));
    const std::int64_t starting = driver.send("start_recording", testing::start_args(folders.near.path(), "Show"));
    ASSERT_TRUE(traced_after(folders.trace, seen, " truncate /Far/project.lock ")) << driver.stderr_text();
    const std::int64_t closing = driver.send("close_project");
    std::this_thread::sleep_for(1s);
    share.answer();
    const auto started = driver.wait_answer(starting, 30s);
    ASSERT_TRUE(started.ok) << started.error;
    const auto closed = driver.wait_answer(closing, 30s);
    EXPECT_TRUE(closed.ok) << closed.error;

    expect_show_recording_then_stopped(driver);
    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
}

// A project opened from the share while, meanwhile, a recording started in a project of its
// own: the opening is refused at its end rather than swapping the recording's project away, and
// gives the share's project back.
TEST(NetworkShare, AnOpeningOvertakenByAStartIsRefusedAndTheRecordingStaysOpen) {
    FarAndNear folders("share-open-start");
    ShareMount& share = *folders.share;
    MOUNT_OR_SKIP(share);
    HeadlessDriver driver;

    const std::size_t seen = folders.traced();
    share.hang_calls_on("project.db");
    const std::int64_t opening = driver.send("open_project", {{"path", folders.far().string()}});
    ASSERT_TRUE(traced_after(folders.trace, seen, " /Far/project.db")) << driver.stderr_text();
    const auto started = driver.call("start_recording", testing::start_args(folders.near.path(), "Show"), 30s);
    ASSERT_TRUE(started.ok) << started.error << driver.stderr_text();
    share.answer();
    const auto opened = driver.wait_answer(opening, 60s);
    EXPECT_FALSE(opened.ok);
    EXPECT_EQ(opened.error, "Stop the active recording before opening another project");

    expect_show_recording_then_stopped(driver);
    const auto reopened = driver.call("open_project", {{"path", folders.far().string()}}, 60s);
    EXPECT_TRUE(reopened.ok) << reopened.error;
    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
}

// Snapshots of a project on a share that stops answering while they look at the segment files
// hold up no other command, however many the window asks for (more than the blocking pool has
// threads): with a single runtime thread, a project on a near disk opens and answers its
// snapshot meanwhile, and once the share answers, so do the snapshots, with the far project's
// rows.
TEST(NetworkShare, ASnapshotWaitingOnAShareHoldsUpNoOther) {
    TempDir server("share-snapshot");
    testing::stopped_recorded_project(server.path() / "Far", 2);
    TempDir near("share-snapshot-near");
    testing::stopped_recorded_project(near.path() / "Near", 2);
    TempDir traces("share-snapshot-trace");
    const fs::path trace = traces.path() / "calls";
    ShareMount share(server.path(), {.no_cache = true, .trace = trace});
    MOUNT_OR_SKIP(share);
    HeadlessDriver driver({.args = {"--threads", "1"}});
    // Whatever fails, the share answers before the driver is ended: a process with calls left
    // waiting on a share cannot end until it answers.
    struct AnswerAtTheEnd {
        ShareMount& share;
        ~AnswerAtTheEnd() { share.answer(); }
    } answer_at_the_end{share};
    const json far = testing::open_project(driver, share.path() / "Far");
    ASSERT_TRUE(far.is_object());

    const std::size_t seen = testing::read_text(trace).size();
    share.hang_calls_on("recording");
    std::vector<std::int64_t> waiting;
    for (int i = 0; i < 5; ++i) waiting.push_back(driver.send("get_project_snapshot"));
    ASSERT_TRUE(traced_after(trace, seen, " /Far/recording")) << driver.stderr_text();
    const auto opened = driver.call("open_project", {{"path", (near.path() / "Near").string()}}, 20s);
    const auto shown = opened.ok ? driver.call("get_project_snapshot", json::object(), 20s) : opened;
    share.answer();
    ASSERT_TRUE(opened.ok) << opened.error << driver.stderr_text();
    ASSERT_TRUE(shown.ok) << shown.error;
    EXPECT_EQ(shown.value["project"]["id"], opened.value["project"]["id"]);
    EXPECT_NE(shown.value["project"]["id"], far["project"]["id"]);
    for (const std::int64_t asked : waiting) {
        const auto far_shown = driver.wait_answer(asked, 30s);
        ASSERT_TRUE(far_shown.ok) << far_shown.error;
        EXPECT_EQ(far_shown.value["project"]["id"], far["project"]["id"]);
        EXPECT_EQ(far_shown.value["segments"], far["segments"]);
    }
    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
}

}  // namespace
}  // namespace tarvo
