// The stream drops and comes back while another program holds the project's database: the
// reconnect's gap cannot be written when its delay ends. The recording goes on all the same,
// and once the lock goes the gap is written once, where the drop was, before the segments of
// the attempt after it. The driver runs with 2 runtime threads, as a 2-core machine has.
#include "support/foreign_write_lock.hpp"
#include "e2e/support/recording_flow_names.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace tarvo {
namespace {

using namespace recording_flow;
using testing::json;

using Clock = std::chrono::steady_clock;

std::vector<json> events_of(const std::vector<json>& lines, std::string_view name) {
    std::vector<json> found;
    for (const json& line : lines) {
        if (testing::is_event(line, name)) found.push_back(line["payload"]);
    }
    return found;
}

TEST(BusyDatabase, AReconnectWhileAnotherProgramHoldsTheDatabaseKeepsItsGapUntilItAllows) {
    const json attempts = json::array({{{"mode", "play"}, {"duration_ms", 12000}}, {{"mode", "forever"}}});
    FakeStreamlink fake("busy-db-reconnect", {{"stream", {{"attempts", attempts}}}});
    TempDir storage("busy-db-reconnect-storage");
    HeadlessDriver driver({.binary = testing::default_driver_binary(false), .args = {"--threads", "2"}});
    auto started = driver.call("start_recording", testing::start_args(storage.path(), "Busy reconnect"));
    ASSERT_TRUE(started.ok) << started.error;
    const fs::path recording(started.value["project"]["recordingPath"].get<std::string>());
    const fs::path database = recording.parent_path() / "project.db";
    ASSERT_TRUE(driver.wait_for(testing::events_at_least("segment-completed", 1), 60s)) << driver.stderr_text();

    // The lock comes before the drop and lasts well past the reconnect.
    testing::ForeignWriteLock lock(database);
    const auto locked_at = Clock::now();
    ASSERT_TRUE(driver.wait_for(testing::events_at_least("reconnection-state", 1), 60s)) << driver.stderr_text();
    const std::size_t files_at_drop = testing::segment_files(recording).size();

    // The next attempt records on: its segments come out of FFmpeg while the lock lasts.
    bool grew = false;
    for (const auto until = Clock::now() + 40s; !grew && Clock::now() < until;) {
        std::this_thread::sleep_for(250ms);
        grew = testing::segment_files(recording).size() > files_at_drop;
    }
    EXPECT_TRUE(grew) << files_at_drop << " segment files at the drop, " << testing::segment_files(recording).size()
                      << " later";
    const auto snapshot = driver.call("get_project_snapshot", json::object(), 10s);
    ASSERT_TRUE(snapshot.ok) << snapshot.error;
    EXPECT_EQ(snapshot.value["project"]["status"], "recording");
    EXPECT_EQ(testing::count_events(driver.lines(), "process-error"), 0u);
    EXPECT_EQ(testing::events_named_count(driver.lines(), "recording-update", "failed"), 0u);
    const std::size_t files_in_lock = testing::segment_files(recording).size();

    const auto held = Clock::now() - locked_at;
    if (held < 25s) std::this_thread::sleep_for(25s - held);
    lock.release();

    // Once the database allows, the kept gap is written and the next attempt's segments follow it.
    ASSERT_TRUE(driver.wait_for(testing::status_reached("recording", "Stream reconnected"), 60s))
        << driver.stderr_text();
    auto stopped = driver.call("stop_recording", json::object(), 30s);
    ASSERT_TRUE(stopped.ok) << stopped.error;
    EXPECT_EQ(stopped.value["project"]["status"], "stopped");

    const auto gaps = testing::sql_rows(database, "SELECT start_time_ms, end_time_ms, reason FROM timeline_gaps");
    ASSERT_EQ(gaps.size(), 1u);
    EXPECT_EQ(gaps[0]["reason"], "stream disconnected during reconnection");
    const std::int64_t gap_start = gaps[0]["start_time_ms"].get<std::int64_t>();
    const std::int64_t gap_end = gaps[0]["end_time_ms"].get<std::int64_t>();
    // The delay's length (2 s and the tail's measuring), not the lock's.
    EXPECT_GE(gap_end - gap_start, 1900);
    EXPECT_LT(gap_end - gap_start, 10000);

    // The first attempt ends where the gap starts, the next one starts where it ends, and no
    // segment overlaps another or the gap.
    const auto segments = testing::sql_rows(
        database, "SELECT file_path, timeline_start_ms, duration_ms FROM segments ORDER BY timeline_start_ms");
    std::int64_t cursor = 0;
    bool past_gap = false;
    std::set<std::string> indexed;
    for (const json& s : segments) {
        const std::int64_t start = s["timeline_start_ms"].get<std::int64_t>();
        if (!past_gap && start >= gap_start) {
            EXPECT_EQ(cursor, gap_start) << "the first attempt ends where the gap starts";
            EXPECT_EQ(start, gap_end) << s.dump();
            cursor = gap_end;
            past_gap = true;
        }
        EXPECT_EQ(start, cursor) << s.dump();
        cursor = start + s["duration_ms"].get<std::int64_t>();
        indexed.insert(fs::path(s["file_path"].get<std::string>()).filename().string());
    }
    EXPECT_TRUE(past_gap);
    EXPECT_GE(gap_start, 11000) << "twelve seconds of stream before the drop";
    EXPECT_GE(indexed.size(), files_in_lock);
    EXPECT_EQ(indexed, testing::segment_files(recording));
    EXPECT_EQ(fake.runs().size(), 2u);

    for (const json& error : events_of(driver.lines(), "process-error")) ADD_FAILURE() << error.dump();
    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
}

}  // namespace
}  // namespace tarvo
