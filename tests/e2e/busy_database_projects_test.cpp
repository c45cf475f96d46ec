// Another program holds one project's database while the user works: in another project, or
// in that one under an EXCLUSIVE lock that stops readers too (a database browser's "Compact
// database"). The driver runs with 2 runtime threads, as a 2-core machine has.
#include "e2e/support/recording_flow_names.hpp"
#include "preview/support/raw_http.hpp"
#include "support/foreign_write_lock.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tarvo {
namespace {

using namespace recording_flow;
using testing::ForeignWriteLock;
using testing::json;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

HeadlessDriver two_thread_driver() {
    return HeadlessDriver({.binary = testing::default_driver_binary(false), .args = {"--threads", "2"}});
}

std::vector<std::string> stored_marker_texts(const fs::path& database) {
    std::vector<std::string> texts;
    for (const json& row : testing::sql_rows(database, "SELECT text FROM markers ORDER BY rowid")) {
        texts.push_back(row["text"].get<std::string>());
    }
    return texts;
}

json marker_request(std::int64_t at, const std::string& text) {
    return {{"timestampMs", at}, {"markerType", "marker"}, {"text", text}, {"priority", 1}};
}

// Project A's edits wait for another program's lock; the user opens project B and edits it:
// B's edits are saved at once, and at exit, with A still held, B's are saved and A's named in
// A's log, none in B's.
TEST(BusyDatabaseProjects, OneProjectsLockHoldsNoOtherProjectsEdits) {
    TempDir storage("busy-db-two");
    const auto first = testing::stopped_recorded_project(storage.path() / "First", 6);
    const auto second = testing::stopped_recorded_project(storage.path() / "Second", 6);
    HeadlessDriver driver = two_thread_driver();
    testing::open_project(driver, first.project.root_dir);

    ForeignWriteLock lock(first.project.database_path);
    const std::int64_t waiting =
        driver.send("add_marker", {{"request", marker_request(1000, "meant for first")}});
    std::this_thread::sleep_for(500ms);
    testing::open_project(driver, second.project.root_dir);

    const auto asked = Clock::now();
    const auto added = driver.wait_answer(driver.send("add_marker", {{"request", marker_request(2000, "in second")}}), 30s);
    const double added_s = seconds_since(asked);
    EXPECT_TRUE(added.ok) << added.error;
    EXPECT_LT(added_s, 2.0);
    EXPECT_EQ(stored_marker_texts(second.project.database_path), std::vector<std::string>{"in second"});

    // The last edit of B comes right before the exit, with A still held.
    const std::int64_t last = driver.send("add_note", {{"timestampMs", 3000}, {"text", "last in second"}});
    EXPECT_EQ(driver.finish(60s), 0) << driver.stderr_text();
    lock.release();
    EXPECT_TRUE(driver.wait_answer(last, 0ms).ok);
    EXPECT_FALSE(driver.wait_answer(waiting, 0ms).ok);
    EXPECT_EQ(stored_marker_texts(second.project.database_path),
              (std::vector<std::string>{"in second", "last in second"}));
    EXPECT_TRUE(stored_marker_texts(first.project.database_path).empty());
    EXPECT_EQ(testing::log_entries(first.project.root_dir / "logs" / "edits.log").size(), 1u);
    EXPECT_FALSE(fs::exists(second.project.root_dir / "logs" / "edits.log"));
}

// An EXCLUSIVE lock stops the edits' reads as well as their writes: a clip, a 30 s clip, a
// marker's change and a new marker all wait for it, none refused, and are saved once it goes.
// Meanwhile the preview's playlist and the snapshot answer within seconds.
TEST(BusyDatabaseProjects, EditsWaitOutAnExclusiveLockWhileReadersAnswer) {
    TempDir storage("busy-db-exclusive");
    const auto made = testing::stopped_recorded_project(storage.path() / "Show", 12);
    const fs::path database = made.project.database_path;
    HeadlessDriver driver = two_thread_driver();
    const json opened = testing::open_project(driver, made.project.root_dir);
    const std::string preview = opened["previewUrl"].get<std::string>();
    const std::size_t path_at = preview.find('/', 7);
    const std::uint16_t port = testing::port_of(preview.substr(0, path_at));
    const auto marker = driver.call("add_marker", {{"request", marker_request(1000, "before")}});
    ASSERT_TRUE(marker.ok) << marker.error;
    const auto clip = driver.call("create_clip", {{"request", {{"startTimeMs", 0}, {"endTimeMs", 2000}}}});
    ASSERT_TRUE(clip.ok) << clip.error;

    ForeignWriteLock lock(database, ForeignWriteLock::Kind::Exclusive);
    const auto locked_at = Clock::now();
    json changed = marker_request(1500, "changed");
    changed["id"] = marker.value["id"];
    const std::vector<std::int64_t> edits{
        driver.send("create_clip", {{"request", {{"startTimeMs", 0}, {"endTimeMs", 4000}}}}),
        driver.send("create_retrospective_clip", {{"currentTimeMs", 11000}, {"seconds", 30}}),
        driver.send("update_marker", {{"request", changed}}),
        driver.send("add_marker", {{"request", marker_request(5000, "during")}}),
    };
    double slowest_playlist_s = 0;
    double slowest_snapshot_s = 0;
    while (seconds_since(locked_at) < 12.0) {
        auto asked = Clock::now();
        const auto playlist = testing::http_request(port, "GET", preview.substr(path_at));
        slowest_playlist_s = std::max(slowest_playlist_s, seconds_since(asked));
        EXPECT_EQ(playlist.status, 200);
        asked = Clock::now();
        const auto snapshot = driver.wait_answer(driver.send("get_project_snapshot"), 30s);
        slowest_snapshot_s = std::max(slowest_snapshot_s, seconds_since(asked));
        // The data, or the words of a database that another program holds.
        if (!snapshot.ok) {
            EXPECT_NE(snapshot.error.find("another program holds the project's database"), std::string::npos)
                << snapshot.error;
        }
        std::this_thread::sleep_for(500ms);
    }
    // The jobs that need the database answer within seconds, in words.
    for (const auto& [command, args] : std::vector<std::pair<std::string, json>>{
             {"start_export", {{"clipId", clip.value["id"]}}}, {"start_master_export", json::object()}}) {
        const auto asked = Clock::now();
        const auto answer = driver.wait_answer(driver.send(command, args), 30s);
        EXPECT_LT(seconds_since(asked), 5.0) << command;
        ASSERT_FALSE(answer.ok) << command;
        EXPECT_NE(answer.error.find("another program holds the project's database. Close that program (a database "
                                    "browser, a backup) and try again"),
                  std::string::npos)
            << command << ": " << answer.error;
    }
    EXPECT_LT(slowest_playlist_s, 3.0);
    EXPECT_LT(slowest_snapshot_s, 4.0);
    for (const std::int64_t id : edits) {
        EXPECT_THROW(driver.wait_answer(id, 0ms), std::runtime_error) << "call " << id << " answered under the lock";
    }
    lock.release();

    for (const std::int64_t id : edits) {
        const auto answer = driver.wait_answer(id, 30s);
        EXPECT_TRUE(answer.ok) << "call " << id << ": " << answer.error;
    }
    EXPECT_EQ(stored_marker_texts(database), (std::vector<std::string>{"changed", "during"}));
    EXPECT_EQ(testing::sql_rows(database, "SELECT id FROM clips").size(), 3u);
    std::cout << fmt::format("slowest playlist {:.2f} s, slowest snapshot {:.2f} s\n", slowest_playlist_s,
                             slowest_snapshot_s);
    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
}

// Another program reads for a long time (its read lock stops commits) while the user's edits
// wait to be saved: the snapshot still answers at once, never behind the waiting edits.
TEST(BusyDatabaseProjects, TheSnapshotDoesNotWaitBehindEditsDuringALongRead) {
    TempDir storage("busy-db-long-read");
    const auto made = testing::stopped_recorded_project(storage.path() / "Show", 6);
    HeadlessDriver driver = two_thread_driver();
    testing::open_project(driver, made.project.root_dir);

    ForeignWriteLock reader(made.project.database_path, ForeignWriteLock::Kind::LongRead);
    std::vector<std::int64_t> edits;
    for (int i = 0; i < 20; ++i) {
        edits.push_back(driver.send("add_note", {{"timestampMs", 100 * i}, {"text", fmt::format("note {:02}", i)}}));
    }
    double slowest_s = 0;
    for (int i = 0; i < 10; ++i) {
        const auto asked = Clock::now();
        const auto snapshot = driver.wait_answer(driver.send("get_project_snapshot"), 30s);
        slowest_s = std::max(slowest_s, seconds_since(asked));
        EXPECT_TRUE(snapshot.ok) << snapshot.error;
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_LT(slowest_s, 1.5);
    reader.release();
    for (const std::int64_t id : edits) {
        const auto answer = driver.wait_answer(id, 30s);
        EXPECT_TRUE(answer.ok) << "call " << id << ": " << answer.error;
    }
    EXPECT_EQ(stored_marker_texts(made.project.database_path).size(), edits.size());
    std::cout << fmt::format("slowest snapshot {:.2f} s\n", slowest_s);
    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
}

// An opening while another program holds the database (a lock that stops its reads, its repair's
// writes or their commit) answers within seconds, in words; once the lock goes, the project opens.
TEST(BusyDatabaseProjects, AnOpeningUnderALockAnswersInWordsWithinSeconds) {
    TempDir storage("busy-db-opening");
    const auto made = testing::stopped_recorded_project(storage.path() / "Show", 4);
    const auto other = testing::stopped_recorded_project(storage.path() / "Other", 4);
    HeadlessDriver driver = two_thread_driver();
    for (const auto& [kind, name] : std::vector<std::pair<ForeignWriteLock::Kind, std::string>>{
             {ForeignWriteLock::Kind::Exclusive, "exclusive"},
             {ForeignWriteLock::Kind::Immediate, "immediate"},
             {ForeignWriteLock::Kind::LongRead, "long read"}}) {
        testing::open_project(driver, other.project.root_dir);
        ForeignWriteLock lock(made.project.database_path, kind);
        const auto asked = Clock::now();
        const auto opened =
            driver.wait_answer(driver.send("open_project", {{"path", made.project.root_dir.string()}}), 30s);
        const double opened_s = seconds_since(asked);
        EXPECT_LT(opened_s, 4.0) << name;
        EXPECT_FALSE(opened.ok) << name;
        EXPECT_EQ(opened.error, "The project could not be opened: another program holds the project's database. "
                                "Close that program (a database browser, a backup) and try again.")
            << name;
        lock.release();
        const auto again =
            driver.wait_answer(driver.send("open_project", {{"path", made.project.root_dir.string()}}), 30s);
        EXPECT_TRUE(again.ok) << name << ": " << again.error;
        std::cout << fmt::format("{}: answered in {:.2f} s\n", name, opened_s);
    }
    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
}

}  // namespace
}  // namespace tarvo
