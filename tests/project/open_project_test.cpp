// open_project through the headless driver, against real project folders.
#include "project/support/project_driver.hpp"
#include "project/support/project_folder.hpp"
#include "preview/support/raw_http.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using testing::HeadlessDriver;
using testing::json;
using testing::ProjectFolder;
using testing::ScratchFolder;

// The first message is for a path that does not exist, including an empty path. The second is for
// a folder that exists but has no project.db file.
constexpr const char* kNotAProjectFolder = "Select a Tarvo project folder containing project.db";
constexpr const char* kNoDatabase = "The selected folder does not contain project.db";

// The folder itself, its project.db, any other file in it, and a path that reaches it through ".."
// all open the same project. Opening it again in the same driver works each time.
TEST(OpenProject, OpensTheFolderOrAnyFileInIt) {
    ScratchFolder scratch;
    ProjectFolder folder(scratch.path());
    std::string session = folder.finished_session();
    folder.add_segments(session, 0, 3, 0);
    testing::write_bytes(folder.root() / "notes.txt", 10);

    HeadlessDriver driver;
    for (fs::path picked : {folder.root(), folder.db(), folder.root() / "notes.txt",
                            folder.root() / "recording" / ".." }) {
        json snapshot = testing::open_project(driver, picked);
        EXPECT_EQ(snapshot["project"]["id"], folder.id()) << picked;
        EXPECT_EQ(snapshot["segments"].size(), 3u);
        EXPECT_EQ(snapshot["recoveredInterruptedRecording"], false);
    }
    // The stored recording path is kept as it was, not replaced by its canonical form.
    json snapshot = testing::snapshot(driver);
    EXPECT_EQ(snapshot["project"]["recordingPath"], folder.project().recording_path);
    EXPECT_EQ(driver.finish(), 0);
}

TEST(OpenProject, RefusesFoldersThatAreNotProjects) {
    ScratchFolder scratch;
    fs::create_directories(scratch.path() / "empty");
    // A directory named project.db does not count as a database, so this folder gets the same
    // refusal as an empty one.
    fs::create_directories(scratch.path() / "odd" / "project.db");

    HeadlessDriver driver;
    struct Case {
        fs::path path;
        const char* error;
    };
    for (const Case& c : std::vector<Case>{
             {scratch.path() / "missing", kNotAProjectFolder},
             {scratch.path() / "missing" / "project.db", kNotAProjectFolder},
             {"", kNotAProjectFolder},
             {scratch.path() / "empty", kNoDatabase},
             {scratch.path() / "odd", kNoDatabase},
         }) {
        EXPECT_EQ(testing::refusal(driver, "open_project", {{"path", c.path.string()}}), c.error) << c.path;
    }
    // Only refusals came before this, so no project is open.
    EXPECT_EQ(testing::refusal(driver, "get_project_snapshot"), "Project is not open");
    EXPECT_EQ(driver.finish(), 0);
}

// Reads a whole file as raw bytes, so that tests can compare contents from before and after an
// open.
std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Files that are not a project are refused as they are: no schema is written into them first.
TEST(OpenProject, DatabasesItCannotUse) {
    ScratchFolder scratch;
    fs::create_directories(scratch.path() / "blank");
    testing::write_bytes(scratch.path() / "blank" / "project.db", 0);
    fs::create_directories(scratch.path() / "other");
    testing::raw_sql(scratch.path() / "other" / "project.db",
                     "CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT)");
    // This folder has a project database whose projects table is empty, and it is refused like a
    // file that is not a project at all.
    ProjectFolder no_row(scratch.path(), "No row");
    no_row.sql("DELETE FROM projects");
    ProjectFolder newer(scratch.path(), "Newer");
    // Setting user_version to 7 makes the refusal name the version it found.
    newer.sql("PRAGMA user_version = 7;");

    HeadlessDriver driver;
    constexpr const char* kNotAProject = "The selected project.db is not a project database";
    EXPECT_EQ(testing::refusal(driver, "open_project", {{"path", (scratch.path() / "blank").string()}}), kNotAProject);
    // The empty file stays at zero bytes, so the open wrote no schema into it.
    EXPECT_EQ(fs::file_size(scratch.path() / "blank" / "project.db"), 0u);
    EXPECT_EQ(testing::refusal(driver, "open_project", {{"path", (scratch.path() / "other").string()}}), kNotAProject);
    // The foreign database still holds only its own table, and its user_version is unchanged.
    EXPECT_EQ(testing::raw_scalar(scratch.path() / "other" / "project.db",
                                  "SELECT group_concat(name) FROM sqlite_master"),
              "notes");
    EXPECT_EQ(testing::raw_scalar(scratch.path() / "other" / "project.db", "PRAGMA user_version"), "0");
    // A refused folder is left as it was: not even the lock that holds an open project is made there.
    for (const char* folder : {"blank", "other"}) EXPECT_FALSE(fs::exists(scratch.path() / folder / "project.lock")) << folder;
    EXPECT_EQ(testing::refusal(driver, "open_project", {{"path", no_row.root().string()}}), kNotAProject);
    EXPECT_EQ(testing::refusal(driver, "open_project", {{"path", newer.root().string()}}),
              "Unsupported project database version 7");
    EXPECT_EQ(driver.finish(), 0);
}

// project.db, or a journal SQLite keeps beside it, that is a link: SQLite would follow it, and
// the repair of a crash (and every later write) would land in the file it points at. Refused
// before anything is written, wherever the link points.
TEST(OpenProject, ADatabaseThatIsALinkIsRefusedBeforeAnythingIsWritten) {
    ScratchFolder scratch;
    // This project is left in states an open would write to. Its bytes, its session status and its
    // user_version are checked at the end to show that no open wrote through a link to it.
    ProjectFolder elsewhere(scratch.path(), "Elsewhere");
    elsewhere.begin_session();  // a crash left it "recording": opening it would repair it
    elsewhere.sql("PRAGMA user_version = 2;");
    elsewhere.sql("DROP TABLE recording_masters");
    testing::write_bytes(scratch.path() / "outside.bin", 3000, 'o');
    const std::string database_before = file_bytes(elsewhere.db());

    struct Case {
        const char* name;
        std::function<void(ProjectFolder&)> arrange;
    };
    const std::vector<Case> cases{
        {"database linked outside",
         [&](ProjectFolder& f) {
             fs::remove(f.db());
             fs::create_symlink(elsewhere.db(), f.db());
         }},
        {"database linked inside",
         [&](ProjectFolder& f) {
             // The link points into the project's own temp folder and is still refused: a link is
             // refused wherever it points.
             fs::rename(f.db(), f.root() / "temp" / "real.db");
             fs::create_symlink("temp/real.db", f.db());
         }},
        {"journal linked outside",
         [&](ProjectFolder& f) {
             // The journal the project's own writes keep there gives way to the link.
             fs::remove(f.root() / "project.db-journal");
             fs::create_symlink(scratch.path() / "outside.bin", f.root() / "project.db-journal");
         }},
        {"write-ahead log linked outside",
         [&](ProjectFolder& f) {
             fs::create_symlink(scratch.path() / "outside.bin", f.root() / "project.db-wal");
         }},
    };
    HeadlessDriver driver;
    for (const Case& c : cases) {
        // Each case gets its own folder, named after the case, with a session left running, so an
        // open that got past the link check would have repair work to write.
        ProjectFolder folder(scratch.path(), c.name);
        folder.begin_session();
        c.arrange(folder);
        EXPECT_EQ(testing::refusal(driver, "open_project", {{"path", folder.root().string()}}),
                  "The project database must be a file inside the project folder, not a link")
            << c.name;
    }
    EXPECT_TRUE(file_bytes(elsewhere.db()) == database_before) << "the linked database was written";
    EXPECT_EQ(elsewhere.scalar("SELECT status FROM recording_sessions"), "recording");
    EXPECT_EQ(elsewhere.scalar("PRAGMA user_version"), "2");
    EXPECT_TRUE(file_bytes(scratch.path() / "outside.bin") == std::string(3000, 'o')) << "the linked file was written";
    EXPECT_EQ(testing::refusal(driver, "get_project_snapshot"), "Project is not open");
    EXPECT_EQ(driver.finish(), 0);
}

// A folder the user may not read is reported as such, not as a folder without project.db.
// Root reads every folder, so the driver then runs as a user without privileges.
TEST(OpenProject, AFolderThatCannotBeReadIsReportedAsSuch) {
    ScratchFolder scratch;
    ProjectFolder folder(scratch.path(), "Locked");
    folder.finished_session();
    // The scratch folder allows others only to pass through it, and the project folder allows no
    // access at all.
    fs::permissions(scratch.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(folder.root(), fs::perms::none);

    testing::DriverOptions options;
    // Root can read any folder, so under root the driver runs with another uid, for which the
    // permissions take effect.
    if (::getuid() == 0) options.uid = 54321;
    HeadlessDriver driver(options);
    const std::string kDenied = "The folder " + folder.root().string() +
                                " cannot be opened by this program, so the project could not be opened. Nothing in it "
                                "was changed. Give your user access to that folder, then open it again.";
    EXPECT_EQ(testing::refusal(driver, "open_project", {{"path", folder.root().string()}}), kDenied);
    // Picking the project.db inside the locked folder gives the same message, and it names the
    // folder.
    EXPECT_EQ(testing::refusal(driver, "open_project", {{"path", folder.db().string()}}), kDenied);
    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
    // Access is restored so the scratch folder can be cleaned up.
    fs::permissions(folder.root(), fs::perms::owner_all);
}

// Opening writes to project.db and beside it: a database the user may not read or write, or a
// folder where SQLite may not create its journal, is reported as the permission error too,
// not in the engine's words at its first write.
TEST(OpenProject, ADatabaseItMayNotReadOrWriteIsReportedAsSuch) {
    struct Case {
        const char* name;
        fs::perms folder;
        fs::perms database;
    };
    const fs::perms all = fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all;
    const fs::perms read_only = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
    const fs::perms read_write = read_only | fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
    // This is full access without any write bit. It keeps the execute bits, so the folder can
    // still be entered.
    const fs::perms no_write = all & ~(fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write);
    const std::vector<Case> cases{
        {"unreadable database", all, fs::perms::none},
        {"read-only database", all, read_only},
        {"folder without write", no_write, read_write},
    };
    ScratchFolder scratch;
    fs::permissions(scratch.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    std::vector<std::unique_ptr<ProjectFolder>> folders;
    for (const Case& c : cases) {
        // Each ProjectFolder is kept behind a unique_ptr, so the reference taken here stays valid
        // while the vector grows.
        ProjectFolder& folder = *folders.emplace_back(std::make_unique<ProjectFolder>(scratch.path(), c.name));
        folder.begin_session();  // a crash left it "recording": opening it would repair it
        fs::permissions(folder.db(), c.database);
        fs::permissions(folder.root(), c.folder);
    }

    testing::DriverOptions options;
    if (::getuid() == 0) options.uid = 54321;
    HeadlessDriver driver(options);
    // The refusal names the file or the folder, what was not done and what to do.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Only the third case fails on the folder. The first two fail on the file, so the message
        // names project.db.
        const bool folder = i == 2;
        const fs::path named = folder ? folders[i]->root() : folders[i]->db();
        EXPECT_EQ(testing::refusal(driver, "open_project", {{"path", folders[i]->root().string()}}),
                  std::string(folder ? "The folder " : "The file ") + named.string() +
                      " cannot be written by this program, so the project could not be opened. Nothing in it was "
                      "changed. Give your user write access to it (or copy the project folder to a folder you can "
                      "write to and open that copy), then open it again.")
            << cases[i].name;
    }
    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
    // After access is restored, each session is still "recording", which shows that no repair ran
    // in a refused folder.
    for (const auto& folder : folders) {
        fs::permissions(folder->root(), all);
        fs::permissions(folder->db(), read_write);
        EXPECT_EQ(folder->scalar("SELECT status FROM recording_sessions"), "recording");
    }
}

TEST(OpenProject, ClosesWhatACrashLeftRunning) {
    ScratchFolder scratch;
    ProjectFolder folder(scratch.path());
    std::string old_session = folder.finished_session();
    folder.add_segments(old_session, 0, 2, 0);
    // The crashed session has no error message of its own, and the next session is marked
    // reconnecting with one.
    std::string crashed = folder.begin_session();  // session and project "recording"
    std::string failing = folder.begin_session();
    folder.sql("UPDATE recording_sessions SET status = 'reconnecting', error_message = 'stream went away' WHERE id = '" +
               failing + "'");
    Clip clip = folder.add_clip(0, 5000);
    std::string queued = folder.add_export(clip.id, "queued");
    std::string exporting = folder.add_export(clip.id, "exporting");
    std::string done = folder.add_export(clip.id, "completed");
    folder.set_master("finalizing", folder.master_path());

    HeadlessDriver driver;
    json snapshot = testing::open_project(driver, folder.root());
    EXPECT_EQ(snapshot["recoveredInterruptedRecording"], true);
    EXPECT_EQ(snapshot["project"]["status"], "interrupted");
    EXPECT_TRUE(snapshot["project"]["endedAtUtc"].is_string());

    auto session = [&](const std::string& id) {
        return folder.scalar("SELECT status || '|' || error_message || '|' || (ended_at_utc IS NOT NULL) "
                             "FROM recording_sessions WHERE id = '" + id + "'");
    };
    // A session that was left running is closed as interrupted and given an end time. It keeps its
    // own error message if it had one; otherwise it gets the default message. The stopped session
    // is left alone.
    EXPECT_EQ(session(crashed), "interrupted|Application exited before the recording was stopped|1");
    EXPECT_EQ(session(failing), "interrupted|stream went away|1");
    EXPECT_EQ(folder.scalar("SELECT status FROM recording_sessions WHERE id = '" + old_session + "'"), "stopped");

    auto export_row = [&](const std::string& id) {
        return folder.scalar("SELECT status || '|' || COALESCE(error_message, '-') FROM exports WHERE id = '" + id + "'");
    };
    // Queued and exporting rows both become failed. The completed row keeps its status and its
    // null error, which COALESCE shows as "-".
    EXPECT_EQ(export_row(queued), "failed|Application exited before export completed");
    EXPECT_EQ(export_row(exporting), "failed|Application exited before export completed");
    EXPECT_EQ(export_row(done), "completed|-");
    // An unfinished full recording is canceled and has no completion time.
    EXPECT_EQ(snapshot["masterRecording"]["status"], "canceled");
    EXPECT_EQ(snapshot["masterRecording"]["error"], "Application exited before the full recording was completed");
    EXPECT_TRUE(snapshot["masterRecording"]["completedAtUtc"].is_null());

    // Nothing is left to repair the second time.
    json again = testing::open_project(driver, folder.root());
    EXPECT_EQ(again["recoveredInterruptedRecording"], false);
    EXPECT_EQ(driver.finish(), 0);
}

// Only exports and a queued full recording need repair here; no recording session does.
TEST(OpenProject, RepairOfExportsAloneIsNoRecoveredRecording) {
    ScratchFolder scratch;
    ProjectFolder folder(scratch.path());
    folder.add_segments(folder.finished_session(), 0, 2, 0);
    std::string exporting = folder.add_export(folder.add_clip(0, 5000).id, "exporting");
    folder.set_master("queued", folder.master_path());

    HeadlessDriver driver;
    json snapshot = testing::open_project(driver, folder.root());
    // The recovered flag stays false and the project stays "stopped", so the flag reflects only
    // interrupted recordings.
    EXPECT_EQ(snapshot["recoveredInterruptedRecording"], false);
    EXPECT_EQ(snapshot["project"]["status"], "stopped");
    EXPECT_EQ(snapshot["clips"][0]["exportStatus"], "failed");
    EXPECT_EQ(snapshot["masterRecording"]["status"], "canceled");
    EXPECT_EQ(driver.finish(), 0);
}

// Rows that say "running" because the work is running right now in this process are not
// crash leftovers.
TEST(OpenProject, RepairSparesWorkRunningInThisProcess) {
    ScratchFolder scratch;
    ProjectFolder folder(scratch.path());
    std::string session = folder.begin_session();
    folder.add_segments(session, 0, 2, 0);
    Clip clip = folder.add_clip(0, 5000);
    std::string running = folder.add_export(clip.id, "exporting");
    std::string stale = folder.add_export(clip.id, "queued");
    folder.set_master("finalizing", folder.master_path());

    // The test hooks let the driver register jobs as running before the open. Recording and
    // full-recording jobs are keyed by the project id, and export jobs by the export id.
    HeadlessDriver driver({.test_hooks = true});
    for (const char* kind : {"recording", "master"}) {
        testing::success(driver, "test:spawn_job", {{"kind", kind}, {"id", folder.id()}});
    }
    testing::success(driver, "test:spawn_job", {{"kind", "export"}, {"id", running}});

    json snapshot = testing::open_project(driver, folder.root());
    EXPECT_EQ(snapshot["recoveredInterruptedRecording"], false);
    EXPECT_EQ(snapshot["project"]["status"], "recording");
    EXPECT_EQ(folder.scalar("SELECT status FROM recording_sessions WHERE id = '" + session + "'"), "recording");
    EXPECT_EQ(folder.scalar("SELECT status FROM exports WHERE id = '" + running + "'"), "exporting");
    // The queued export has no job behind it, so it is repaired even while the other export is
    // spared.
    EXPECT_EQ(folder.scalar("SELECT status FROM exports WHERE id = '" + stale + "'"), "failed");
    EXPECT_EQ(snapshot["masterRecording"]["status"], "finalizing");
    EXPECT_EQ(driver.finish(), 0);
}

TEST(OpenProject, TheOpenProjectsRecordingOrFullRecordingHoldsItOpen) {
    ScratchFolder scratch;
    ProjectFolder first(scratch.path(), "First");
    ProjectFolder second(scratch.path(), "Second");
    first.finished_session();
    second.finished_session();

    struct Case {
        const char* kind;
        const char* error;
    };
    for (const Case& c : {Case{"recording", "Stop the active recording before opening another project"},
                          Case{"master", "Cancel full recording finalization before opening another project"}}) {
        // Each case uses a new driver, so the job spawned in one case cannot affect the other.
        HeadlessDriver driver({.test_hooks = true});
        testing::open_project(driver, first.root());
        testing::success(driver, "test:spawn_job", {{"kind", c.kind}, {"id", first.id()}});
        EXPECT_EQ(testing::refusal(driver, "open_project", {{"path", second.root().string()}}), c.error);
        // Reopening the project that is already open is refused too, and the open project stays as
        // it was.
        EXPECT_EQ(testing::refusal(driver, "open_project", {{"path", first.root().string()}}), c.error);
        EXPECT_EQ(testing::snapshot(driver)["project"]["id"], first.id());
        EXPECT_EQ(driver.finish(), 0);
    }

    // A job of another project does not hold the open one.
    HeadlessDriver driver({.test_hooks = true});
    testing::open_project(driver, first.root());
    testing::success(driver, "test:spawn_job", {{"kind", "recording"}, {"id", second.id()}});
    // The job is keyed by the second project's id, so it does not hold the first project open.
    EXPECT_EQ(testing::open_project(driver, second.root())["project"]["id"], second.id());
    EXPECT_EQ(driver.finish(), 0);
}

// The project's own "recording" folder is the one rule: the stored recordingPath is kept as
// written and never followed. The folder must be there and lie inside the project once links
// are followed.
TEST(OpenProject, TheRecordingFolderIsTheProjectsOwnAndMustLieInsideIt) {
    ScratchFolder scratch;
    ProjectFolder folder(scratch.path(), "Show");
    folder.finished_session();
    fs::create_directories(scratch.path() / "Show2" / "recording");
    HeadlessDriver driver;

    // Whatever the row says, the project's own folder is used.
    for (const fs::path& stored : {scratch.path() / "Show2" / "recording", scratch.path() / "gone"}) {
        // The stored recording_path points at a sibling's recording folder, and then at a path
        // that does not exist. The snapshot reports it unchanged, and the preview still works from
        // the project's own folder.
        folder.sql("UPDATE projects SET recording_path = '" + stored.string() + "'");
        json snapshot = testing::open_project(driver, folder.root());
        EXPECT_EQ(snapshot["project"]["recordingPath"], stored.string());
        EXPECT_EQ(snapshot["previewKind"], "hls");
    }

    // A "recording" that is a link out of the project: a sibling whose name merely begins
    // with the project's name is outside it.
    fs::remove_all(folder.recording());
    // "Show2" begins with "Show", so a plain string prefix test would take this link's target to
    // be inside the project. The refusal names the resolved target.
    fs::create_directory_symlink(scratch.path() / "Show2" / "recording", folder.recording());
    EXPECT_EQ(testing::refusal(driver, "open_project", {{"path", folder.root().string()}}),
              "Path is outside the active project: " + (scratch.path() / "Show2" / "recording").string());
    fs::remove(folder.recording());
    // The message names the recording folder that is missing, not its stored path.
    EXPECT_EQ(testing::refusal(driver, "open_project", {{"path", folder.root().string()}}),
              "The folder " + folder.recording().string() +
                  " is missing (it was moved or deleted), so the project could not be opened. The rest of the project "
                  "is kept. Put the project's recording folder back in its place, then open the project again.");
    EXPECT_EQ(driver.finish(), 0);
}

// A project folder moved or copied elsewhere opens, records and plays its own segments; its
// stored recordingPath still names the old place.
TEST(OpenProject, AMovedProjectUsesItsOwnRecordingFolder) {
    ScratchFolder scratch;
    fs::path old_place;
    {
        ProjectFolder folder(scratch.path(), "Original");
        folder.add_segments(folder.finished_session(), 0, 2, 0);
        old_place = folder.root();
    }
    fs::copy(old_place, scratch.path() / "Copy", fs::copy_options::recursive);

    HeadlessDriver driver;
    json copy = testing::open_project(driver, scratch.path() / "Copy");
    // The copy still reports the old place as its recordingPath.
    EXPECT_EQ(copy["project"]["recordingPath"], (old_place / "recording").string());
    EXPECT_TRUE(copy["sourceSegmentsAvailable"]);
    // Once the old place is gone, the copy still finds its segments, so the stored path is not
    // what is used.
    fs::remove_all(old_place);
    copy = testing::open_project(driver, scratch.path() / "Copy");
    EXPECT_TRUE(copy["sourceSegmentsAvailable"]);
    EXPECT_EQ(copy["previewKind"], "hls");
    EXPECT_EQ(driver.finish(), 0);
}

// A failed open, at any step, leaves the open project and its manual IN point as they were.
TEST(OpenProject, AFailedOpenKeepsTheProjectThatIsOpen) {
    ScratchFolder scratch;
    ProjectFolder open(scratch.path(), "Open");
    open.add_segments(open.finished_session(), 0, 12, 0);
    ProjectFolder outside(scratch.path(), "Outside");
    fs::remove_all(outside.recording());
    // The recording folder of "Outside" is a link to the open project's recording folder, which
    // lies outside "Outside".
    fs::create_directory_symlink(open.recording(), outside.recording());
    // A row the snapshot cannot read: its build fails after everything before it succeeded.
    ProjectFolder unreadable(scratch.path(), "Unreadable");
    unreadable.add_marker(1000);
    // A text priority cannot be read when the snapshot is built, so that open fails at its last
    // step.
    unreadable.sql("UPDATE markers SET priority = 'high'");

    HeadlessDriver driver;
    testing::open_project(driver, open.root());
    // This sets a manual IN point that the failed opens must not clear.
    testing::success(driver, "start_manual_clip", {{"timestampMs", 1000}});
    EXPECT_EQ(testing::refusal(driver, "open_project", {{"path", outside.root().string()}}),
              "Path is outside the active project: " + open.recording().string());
    // rfind with position 0 returns 0 only when the refusal begins with that prefix.
    EXPECT_EQ(testing::refusal(driver, "open_project", {{"path", unreadable.root().string()}}).rfind(
                  "Database error: ", 0),
              0u);
    EXPECT_EQ(testing::snapshot(driver)["project"]["id"], open.id());
    // Ending the clip here uses the IN point of 1000 ms set earlier, so the manual state survived
    // both failed opens.
    json clip = testing::success(driver, "end_manual_clip", {{"timestampMs", 9000}});
    EXPECT_EQ(clip["startTimeMs"], 1000);
    EXPECT_EQ(clip["projectId"], open.id());
    EXPECT_EQ(driver.finish(), 0);
}

// GET of a preview address; the status and the body.
std::pair<int, std::string> fetch(const std::string& url) {
    const std::string base = url.substr(0, url.find('/', std::string("http://").size()));
    testing::RawHttpConnection connection(testing::port_of(base));
    connection.send("GET " + url.substr(base.size()) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    auto response = connection.read_response();
    // If no response can be read, the result is status 0 with an empty body.
    if (!response) return {0, ""};
    return {response->status, response->body};
}

TEST(OpenProject, ForgetsTheManualClipStartAndHandsOutNewPreviewAddresses) {
    ScratchFolder scratch;
    ProjectFolder folder(scratch.path());
    folder.add_segments(folder.finished_session(), 0, 12, 0);
    // A minimal playlist gives the preview something to serve, so a live preview address answers
    // 200.
    std::ofstream(folder.recording() / "live.m3u8") << "#EXTM3U\n";

    HeadlessDriver driver;
    json first = testing::open_project(driver, folder.root());
    EXPECT_EQ(fetch(first["previewUrl"]).first, 200);
    EXPECT_EQ(testing::success(driver, "start_manual_clip", {{"timestampMs", 1000}}), 1000);
    json second = testing::open_project(driver, folder.root());
    // Reopening the same folder hands out a new preview address. The old one then answers "Unknown
    // preview session", and the IN point set before the reopen is gone.
    EXPECT_NE(first["previewUrl"], second["previewUrl"]);
    EXPECT_EQ(fetch(first["previewUrl"]).second, "Unknown preview session");
    EXPECT_EQ(fetch(second["previewUrl"]).first, 200);
    EXPECT_EQ(testing::refusal(driver, "end_manual_clip", {{"timestampMs", 30000}}), "Start a manual clip first");
    EXPECT_EQ(driver.finish(), 0);
}

}  // namespace
}  // namespace tarvo
