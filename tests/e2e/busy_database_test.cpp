// Another program holds the project's database (a database browser, a backup tool, a second
// program on a shared project): it takes the write lock with BEGIN IMMEDIATE and keeps it.
// Meanwhile the user's markers, notes and clips wait for it, many more of them than the
// runtime has threads, and nothing else waits behind them: the stream goes on into FFmpeg,
// snapshots and the preview answer, Stop ends the capture. Once the lock goes, every edit is
// saved exactly once, in the order it came. The driver runs with 2 runtime threads, as a
// 2-core machine has.
#include "e2e/support/recording_flow_names.hpp"
#include "master/master_progress.hpp"
#include "model/statuses.hpp"
#include "preview/support/raw_http.hpp"
#include "support/foreign_write_lock.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <map>
#include <set>
#include <stdexcept>
#include <thread>

namespace tarvo {
namespace {

using namespace recording_flow;
using testing::ForeignWriteLock;
using testing::json;

using Clock = std::chrono::steady_clock;

std::uintmax_t recorded_bytes(const fs::path& recording) {
    std::uintmax_t bytes = 0;
    for (const auto& entry : fs::directory_iterator(recording)) {
        std::error_code error;
        if (entry.path().filename() != "live.m3u8") bytes += entry.file_size(error);
    }
    return bytes;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

HeadlessDriver two_thread_driver() {
    return HeadlessDriver({.binary = testing::default_driver_binary(false), .args = {"--threads", "2"}});
}

// The user's edits: notes and markers (in the order sent), and a few clips among them.
struct SentEdits {
    std::vector<std::int64_t> ids;
    std::vector<std::string> marker_texts;  // in the order sent
    std::size_t clips = 0;
};

SentEdits send_edits(HeadlessDriver& driver, std::size_t count, std::string_view prefix) {
    SentEdits sent;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string text = fmt::format("{} {:02}", prefix, i);
        const auto at = static_cast<std::int64_t>(i) * 100;
        if (i % 10 == 9) {
            sent.ids.push_back(driver.send("create_clip", {{"request", {{"startTimeMs", 0}, {"endTimeMs", 1000 + at}}}}));
            ++sent.clips;
        } else if (i % 3 == 0) {
            json request = {{"timestampMs", at}, {"markerType", "marker"}, {"text", text}, {"priority", 1}};
            sent.ids.push_back(driver.send("add_marker", {{"request", request}}));
            sent.marker_texts.push_back(text);
        } else {
            sent.ids.push_back(driver.send("add_note", {{"timestampMs", at}, {"text", text}}));
            sent.marker_texts.push_back(text);
        }
    }
    return sent;
}

std::vector<std::string> stored_marker_texts(const fs::path& database) {
    std::vector<std::string> texts;
    for (const json& row : testing::sql_rows(database, "SELECT text FROM markers ORDER BY rowid")) {
        texts.push_back(row["text"].get<std::string>());
    }
    return texts;
}

TEST(BusyDatabase, EditsWaitForAnotherProgramsLockWhileTheRecordingGoesOn) {
    constexpr std::size_t kEdits = 50;
    FakeStreamlink fake("busy-db", {{"stream", {{"attempts", {{{"mode", "forever"}}}}}}});
    TempDir storage("busy-db-storage");
    HeadlessDriver driver = two_thread_driver();
    auto started = driver.call("start_recording", testing::start_args(storage.path(), "Busy"));
    ASSERT_TRUE(started.ok) << started.error;
    const fs::path recording(started.value["project"]["recordingPath"].get<std::string>());
    const fs::path database = recording.parent_path() / "project.db";
    const std::string preview = started.value["previewUrl"].get<std::string>();
    const std::size_t path_at = preview.find('/', 7);
    const std::uint16_t port = testing::port_of(preview.substr(0, path_at));
    ASSERT_TRUE(driver.wait_for(testing::events_at_least("segment-completed", 1), 60s)) << driver.stderr_text();

    ForeignWriteLock lock(database);
    const auto locked_at = Clock::now();
    const SentEdits sent = send_edits(driver, kEdits, "busy");
    const std::uintmax_t bytes_at_lock = recorded_bytes(recording);
    std::this_thread::sleep_for(1s);

    // Readers are not held up by the other program's lock, nor by the edits waiting for it.
    auto asked = Clock::now();
    const auto snapshot = driver.wait_answer(driver.send("get_project_snapshot"), 60s);
    const double snapshot_s = seconds_since(asked);
    EXPECT_TRUE(snapshot.ok) << snapshot.error;
    EXPECT_EQ(snapshot.value["project"]["status"], "recording");
    EXPECT_LT(snapshot_s, 2.0);
    asked = Clock::now();
    const auto playlist = testing::http_request(port, "GET", preview.substr(path_at));
    const double playlist_s = seconds_since(asked);
    EXPECT_EQ(playlist.status, 200);
    EXPECT_LT(playlist_s, 2.0);

    // The stream flows on into FFmpeg: its files grow. Long enough for a segment to finish
    // under the lock and for a pass that waited out SQLite's usual 5 s for it to have failed.
    std::this_thread::sleep_for(14s);
    const std::uintmax_t bytes_later = recorded_bytes(recording);
    EXPECT_GT(bytes_later, bytes_at_lock + 100'000) << bytes_at_lock << " bytes when the lock came";

    // None of the edits is refused: each waits for the lock.
    for (const std::int64_t id : sent.ids) {
        EXPECT_THROW(driver.wait_answer(id, 0ms), std::runtime_error) << "call " << id << " answered";
        if (HasFailure()) break;
    }

    // Segments FFmpeg finished meanwhile wait to be indexed; that is no error to tell the user
    // every few seconds, and no pass sits on a worker thread waiting for the lock.
    EXPECT_EQ(driver.events("process-error").size(), 0u) << json(driver.events("process-error")).dump();

    asked = Clock::now();
    const auto stopped = driver.wait_answer(driver.send("stop_recording"), 60s);
    const double stop_s = seconds_since(asked);
    ASSERT_TRUE(stopped.ok) << stopped.error;
    EXPECT_LT(stop_s, 15.0);
    // The snapshot tells the truth while the stop's own writes wait.
    EXPECT_EQ(stopped.value["project"]["status"], "stopped");
    EXPECT_EQ(driver.call("get_project_snapshot").value["project"]["status"], "stopped");
    EXPECT_TRUE(testing::processes_with_argument((recording / "live.m3u8").string()).empty());
    std::cout << fmt::format("snapshot {:.2f} s, playlist {:.2f} s, {} bytes recorded during the lock, Stop {:.2f} s\n",
                             snapshot_s, playlist_s, bytes_later - bytes_at_lock, stop_s);

    const double held_s = seconds_since(locked_at);
    if (held_s < 25.0) std::this_thread::sleep_for(std::chrono::duration<double>(25.0 - held_s));
    lock.release();

    for (const std::int64_t id : sent.ids) {
        const auto answer = driver.wait_answer(id, 60s);
        EXPECT_TRUE(answer.ok) << "call " << id << ": " << answer.error;
    }
    EXPECT_EQ(stored_marker_texts(database), sent.marker_texts);
    EXPECT_EQ(testing::sql_rows(database, "SELECT id FROM clips").size(), sent.clips);

    // The stop's own writes follow: the session's end and every segment FFmpeg finished.
    const auto session_ended = [&] {
        const auto rows = testing::sql_rows(database, "SELECT status FROM recording_sessions");
        return rows.size() == 1 && rows[0]["status"] == "stopped";
    };
    for (auto until = Clock::now() + 30s; !session_ended() && Clock::now() < until;) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(session_ended()) << testing::sql_rows(database, "SELECT * FROM recording_sessions").front().dump();
    std::set<std::string> indexed;
    for (const json& row : testing::sql_rows(database, "SELECT file_path FROM segments")) {
        indexed.insert(fs::path(row["file_path"].get<std::string>()).filename().string());
    }
    EXPECT_EQ(indexed, testing::segment_files(recording));
    // Then the full recording is built, from every segment.
    const json built = testing::wait_for_build(driver);
    EXPECT_EQ(built["event"], "master-completed") << built.dump();
    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
}

// Edits wait behind another program's lock on one project while the user opens another: each
// is saved into the project it was made in, or named in that project's log, never saved into
// the project that is open when its turn comes.
TEST(BusyDatabase, EditsWaitingForOneProjectNeverLandInTheProjectOpenedMeanwhile) {
    TempDir storage("busy-db-switch");
    const auto first = testing::stopped_recorded_project(storage.path() / "First", 6);
    const auto second = testing::stopped_recorded_project(storage.path() / "Second", 6);
    HeadlessDriver driver = two_thread_driver();
    testing::open_project(driver, first.project.root_dir);

    ForeignWriteLock lock(first.project.database_path);
    std::vector<std::int64_t> notes;
    for (int i = 0; i < 3; ++i) {
        notes.push_back(driver.send("add_note", {{"timestampMs", 1000 * i}, {"text", fmt::format("meant for first {}", i)}}));
    }
    std::this_thread::sleep_for(500ms);
    testing::open_project(driver, second.project.root_dir);
    lock.release();

    std::vector<std::string> refusals;
    for (const std::int64_t id : notes) {
        const auto answer = driver.wait_answer(id, 30s);
        if (!answer.ok) refusals.push_back(answer.error);
    }
    EXPECT_TRUE(stored_marker_texts(second.project.database_path).empty());
    // What was saved went into the first project; each one that was not is named in its log.
    const std::vector<std::string> saved = stored_marker_texts(first.project.database_path);
    EXPECT_EQ(saved.size() + refusals.size(), notes.size());
    const fs::path edits_log = first.project.root_dir / "logs" / "edits.log";
    const std::size_t logged = fs::exists(edits_log) ? testing::log_entries(edits_log).size() : 0;
    EXPECT_EQ(logged, refusals.size());
    for (const std::string& refusal : refusals) {
        EXPECT_NE(refusal.find("The note was not added"), std::string::npos) << refusal;
        EXPECT_NE(refusal.find(edits_log.string()), std::string::npos) << refusal;
    }
    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
}

// A handed-over project.db whose trigger makes a marker's delete fail with the words of a lock:
// nothing holds the database, so the delete is answered at once with its failure and the
// user's next marker is saved, not queued behind it.
TEST(BusyDatabase, ATriggerThatSaysLockedIsAnsweredAsTheFailureItIs) {
    TempDir storage("busy-db-trigger");
    const auto made = testing::stopped_recorded_project(storage.path() / "Show", 6);
    HeadlessDriver driver = two_thread_driver();
    testing::open_project(driver, made.project.root_dir);
    const auto added = driver.call("add_marker", {{"request", {{"timestampMs", 1000}, {"markerType", "marker"},
                                                               {"text", "to delete"}, {"priority", 1}}}});
    ASSERT_TRUE(added.ok) << added.error;
    sqlite3* crafted = nullptr;
    ASSERT_EQ(sqlite3_open(made.project.database_path.c_str(), &crafted), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(crafted,
                           "CREATE TRIGGER looks_locked BEFORE DELETE ON markers "
                           "BEGIN SELECT RAISE(ABORT, 'database is locked'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(crafted);

    auto asked = Clock::now();
    const auto deleted = driver.wait_answer(driver.send("delete_marker", {{"id", added.value["id"]}}), 30s);
    EXPECT_FALSE(deleted.ok);
    EXPECT_LT(seconds_since(asked), 10.0);
    asked = Clock::now();
    const auto next = driver.wait_answer(driver.send("add_note", {{"timestampMs", 2000}, {"text", "next"}}), 30s);
    EXPECT_TRUE(next.ok) << next.error;
    EXPECT_LT(seconds_since(asked), 10.0);
    EXPECT_EQ(stored_marker_texts(made.project.database_path), (std::vector<std::string>{"to delete", "next"}));
    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
}

// A manual clip's start, end and cancel keep their order behind an edit that waits: an end
// that waited is not overtaken by the next start.
TEST(BusyDatabase, AManualClipKeepsItsOrderBehindAWaitingEdit) {
    TempDir storage("busy-db-manual");
    const auto made = testing::stopped_recorded_project(storage.path() / "Show", 12);
    HeadlessDriver driver = two_thread_driver();
    testing::open_project(driver, made.project.root_dir);

    ForeignWriteLock lock(made.project.database_path);
    const std::vector<std::int64_t> calls{
        driver.send("add_note", {{"timestampMs", 500}, {"text", "waits"}}),
        driver.send("start_manual_clip", {{"timestampMs", 1000}}),
        driver.send("end_manual_clip", {{"timestampMs", 4000}}),
        driver.send("start_manual_clip", {{"timestampMs", 6000}}),
        driver.send("cancel_manual_clip"),
        driver.send("start_manual_clip", {{"timestampMs", 7000}}),
        driver.send("end_manual_clip", {{"timestampMs", 9000}}),
    };
    std::this_thread::sleep_for(1s);
    lock.release();
    for (const std::int64_t id : calls) {
        const auto answer = driver.wait_answer(id, 30s);
        EXPECT_TRUE(answer.ok) << "call " << id << ": " << answer.error;
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> clips;
    for (const json& row : testing::sql_rows(made.project.database_path,
                                             "SELECT start_time_ms, end_time_ms FROM clips ORDER BY rowid")) {
        clips.emplace_back(row["start_time_ms"].get<std::int64_t>(), row["end_time_ms"].get<std::int64_t>());
    }
    EXPECT_EQ(clips, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1000, 4000}, {7000, 9000}}));
    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
}

// The program exits while edits wait for another program's lock: the exit takes its usual
// time, and each edit that could not be saved is named in the project's log.
TEST(BusyDatabase, AnExitWhileEditsWaitNamesEachUnsavedEditInTheProjectLog) {
    // More than one short try each could fit into the exit's time.
    constexpr std::size_t kEdits = 300;
    TempDir storage("busy-db-exit");
    const auto made = testing::stopped_recorded_project(storage.path() / "Show", 6);
    const fs::path database = made.project.database_path;
    HeadlessDriver driver = two_thread_driver();
    testing::open_project(driver, made.project.root_dir);

    ForeignWriteLock lock(database);
    const SentEdits sent = send_edits(driver, kEdits, "unsaved");
    std::this_thread::sleep_for(2s);
    auto asked = Clock::now();
    const auto snapshot = driver.wait_answer(driver.send("get_project_snapshot"), 60s);
    EXPECT_TRUE(snapshot.ok) << snapshot.error;
    EXPECT_LT(seconds_since(asked), 2.0);

    const auto exit_asked = Clock::now();
    const int code = driver.finish(60s);
    const double exit_s = seconds_since(exit_asked);
    EXPECT_EQ(code, 0) << driver.stderr_text();
    EXPECT_LT(exit_s, 15.0);
    lock.release();

    // Every edit answered (refused), none was saved, and each is named in the log.
    for (const std::int64_t id : sent.ids) {
        const auto answer = driver.wait_answer(id, 0ms);
        EXPECT_FALSE(answer.ok) << "call " << id;
    }
    EXPECT_TRUE(stored_marker_texts(database).empty());
    const auto entries = testing::log_entries(made.project.root_dir / "logs" / "edits.log");
    ASSERT_EQ(entries.size(), kEdits);
    std::size_t named = 0;
    for (const auto& entry : entries) {
        EXPECT_NE(entry.header.find("] Edit not saved"), std::string::npos) << entry.header;
        for (const std::string& text : sent.marker_texts) {
            if (entry.text.find("\"" + text + "\"") != std::string::npos) ++named;
        }
    }
    EXPECT_EQ(named, sent.marker_texts.size());
}

// The moments of an exit after a Stop that another program's lock held up.
enum class ExitMoment {
    EndingKept,        // the lock is still held: the recording's ending is kept, unwritten
    LockReleased,      // the lock has just gone: the ending is about to be written
    BuildQueued,       // the ending is written and the full recording queued
    BuildRunning,      // the full recording's build has begun its work
};

struct ExitCase {
    const char* name;
    ExitMoment moment;
    // The session's status at the next opening: an ending the exit could not write either
    // leaves the session to that opening, which closes it as interrupted.
    std::string_view session_status;
};

// What a sanitizer, a failed assertion or an escaped exception writes before the process ends.
bool tells_a_crash(const std::string& text) {
    for (const std::string_view sign : {"AddressSanitizer", "LeakSanitizer", "runtime error:", "Assertion",
                                        "terminate called", "Segmentation fault", "Aborted"}) {
        if (text.find(sign) != std::string::npos) return true;
    }
    return false;
}

// The program exits at once after a Stop whose ending waited for another program's lock, at
// each moment of what follows: the ending written, then the full recording queued and built.
// The exit ends the build and writes what it must while every part it uses is still there;
// the AddressSanitizer driver fails on anything used after it went. The next opening finds
// the session ended and every segment indexed.
TEST(BusyDatabase, AnExitRightAfterTheKeptEndingQueuedTheFullRecording) {
    const ExitCase cases[] = {
        {"while the ending is kept", ExitMoment::EndingKept, recording_status::kInterrupted},
        {"as the lock goes", ExitMoment::LockReleased, recording_status::kStopped},
        {"once the build is queued", ExitMoment::BuildQueued, recording_status::kStopped},
        {"while the build runs", ExitMoment::BuildRunning, recording_status::kStopped},
    };
    for (const ExitCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeStreamlink fake("busy-db-exit-build", {{"stream", {{"attempts", {{{"mode", "forever"}}}}}}});
        TempDir storage("busy-db-exit-build");
        fs::path recording;
        {
            // The AddressSanitizer driver: a part used after the exit let it go fails the run.
            HeadlessDriver driver({.args = {"--threads", "2"}});
            auto started = driver.call("start_recording", testing::start_args(storage.path(), "Kept"));
            ASSERT_TRUE(started.ok) << started.error;
            recording = fs::path(started.value["project"]["recordingPath"].get<std::string>());
            ASSERT_TRUE(driver.wait_for(testing::events_at_least("segment-completed", 2), 60s)) << driver.stderr_text();

            ForeignWriteLock lock(recording.parent_path() / "project.db");
            const auto stopped = driver.call("stop_recording", json::object(), 60s);
            ASSERT_TRUE(stopped.ok) << stopped.error;
            // The ending is refused at least once and kept.
            std::this_thread::sleep_for(1s);
            ASSERT_EQ(driver.events(master_events::kProgress).size(), 0u);

            if (c.moment != ExitMoment::EndingKept) lock.release();
            const auto build_reached = [&](std::string_view status) {
                return driver.wait_for([status](const std::vector<json>& lines) {
                    return testing::events_named_count(lines, master_events::kProgress, status) > 0;
                }, 60s);
            };
            if (c.moment == ExitMoment::BuildQueued) {
                ASSERT_TRUE(build_reached(master_status::kQueued)) << driver.stderr_text();
            } else if (c.moment == ExitMoment::BuildRunning) {
                ASSERT_TRUE(build_reached(master_status::kFinalizing)) << driver.stderr_text();
            }
            const int code = driver.finish(60s);
            EXPECT_EQ(code, 0) << driver.stderr_text();
            EXPECT_FALSE(tells_a_crash(driver.stderr_text())) << driver.stderr_text();
        }

        HeadlessDriver reopened = two_thread_driver();
        testing::open_project(reopened, recording.parent_path());
        const fs::path database = recording.parent_path() / "project.db";
        const auto sessions = testing::sql_rows(database, "SELECT status FROM recording_sessions");
        ASSERT_EQ(sessions.size(), 1u);
        EXPECT_EQ(sessions[0]["status"], c.session_status);
        std::set<std::string> indexed;
        for (const json& row : testing::sql_rows(database, "SELECT file_path FROM segments")) {
            indexed.insert(fs::path(row["file_path"].get<std::string>()).filename().string());
        }
        EXPECT_EQ(indexed, testing::segment_files(recording));
        EXPECT_EQ(reopened.finish(), 0) << reopened.stderr_text();
    }
}

}  // namespace
}  // namespace tarvo
