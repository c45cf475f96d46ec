/*
 * Checks the one full-recording row a project keeps: loading when there is none, a round trip
 * through upsert_recording_master, replacement by a later build that keeps the first creation
 * time, progress reports that clamp progress and keep a known encoding route, and recovery after
 * the program exits mid-build. Each test starts from the ProjectDatabase fixture's database.
 * Results are read back through load_recording_master or through the fixture's scalar and count
 * helpers.
 */
#include "database/masters.hpp"
#include "database/support/project_database.hpp"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

using testing::kProjectId;

// A queued row with every required column filled and fixed source figures, so a test changes only
// what it checks; creation and update times are both `at`, and completed_at_utc is left unset.
MasterRecording queued_master(const std::string& id, const std::string& at) {
    MasterRecording master;
    master.id = id;
    master.project_id = kProjectId;
    master.output_path = "/projects/Show/Show.mp4";
    master.status = "queued";
    master.progress = 0;
    master.source_duration_ms = 3600000;
    master.source_segment_count = 720;
    master.created_at_utc = at;
    master.updated_at_utc = at;
    return master;
}

class Masters : public testing::ProjectDatabase {};

// Having no row is a successful load of an empty optional, not an error.
TEST_F(Masters, NoRowIsNoFullRecording) {
    auto master = load_recording_master(db());
    ASSERT_TRUE(master.ok()) << master.error().display();
    EXPECT_FALSE(master->has_value());
}

TEST_F(Masters, RowRoundTrips) {
    MasterRecording written = queued_master("m1", "2024-05-01T20:00:00+00:00");
    written.status = "completed";
    written.progress = 1.3;  // kept within 0 to 1
    written.encoding_path = "reencoded";
    written.error = "kept as given";
    written.completed_at_utc = "2024-05-01T20:05:00+00:00";
    ASSERT_TRUE(upsert_recording_master(db(), written).ok());
    auto loaded = load_recording_master(db());
    ASSERT_TRUE(loaded.ok());
    ASSERT_TRUE(loaded->has_value());
    const MasterRecording& m = **loaded;
    EXPECT_EQ(m.id, "m1");
    EXPECT_EQ(m.project_id, kProjectId);
    EXPECT_EQ(m.output_path, written.output_path);
    EXPECT_EQ(m.status, "completed");
    EXPECT_EQ(m.progress, 1.0);
    EXPECT_EQ(m.encoding_path, "reencoded");
    EXPECT_EQ(m.source_duration_ms, 3600000);
    EXPECT_EQ(m.source_segment_count, 720);
    // The error text is stored exactly as given, even on a completed row.
    EXPECT_EQ(m.error, "kept as given");
    EXPECT_EQ(m.created_at_utc, written.created_at_utc);
    EXPECT_EQ(m.updated_at_utc, written.updated_at_utc);
    EXPECT_EQ(m.completed_at_utc, written.completed_at_utc);

}

// The first row is failed, then reported as finalizing; the second upsert carries another id and
// different paths and figures, yet the table still holds a single row.
TEST_F(Masters, SecondBuildReplacesTheRowButKeepsItsCreationTime) {
    MasterRecording first = queued_master("first", "2024-05-01T20:00:00+00:00");
    first.status = "failed";
    first.encoding_path = "reencoded";
    first.error = "ffmpeg exited with 1";
    first.completed_at_utc = "2024-05-01T20:30:00+00:00";
    ASSERT_TRUE(upsert_recording_master(db(), first).ok());
    ASSERT_TRUE(update_master_progress(db(), "first", "finalizing", 0.5, std::string("reencoded"), std::nullopt, false).ok());
    // The new build differs in every column, so each one must be taken over.
    MasterRecording second = queued_master("second", "2024-05-02T09:00:00+00:00");
    second.output_path = "/projects/Show/Show (2).mp4";
    second.source_duration_ms = 7200000;
    second.source_segment_count = 1440;
    ASSERT_TRUE(upsert_recording_master(db(), second).ok());

    auto master = load_recording_master(db());
    ASSERT_TRUE(master.ok());
    MasterRecording expected = second;
    expected.created_at_utc = "2024-05-01T20:00:00+00:00";
    // Every field must equal the second build's except created_at_utc, which still holds the first
    // build's time.
    EXPECT_EQ(**master, expected);
    EXPECT_EQ(count("recording_masters"), 1);

    // A late report of the first build changes nothing.
    ASSERT_TRUE(update_master_progress(db(), "first", "failed", 0, std::nullopt, std::string("late"), false).ok());
    // The row's id is now "second", so the report for "first" leaves it as "second queued".
    EXPECT_EQ(scalar("SELECT id || ' ' || status FROM recording_masters"), "second queued");
}

TEST_F(Masters, ProgressKeepsAKnownRouteAndReplacesTheRest) {
    ASSERT_TRUE(upsert_recording_master(db(), queued_master("m1", "2024-05-01T20:00:00+00:00")).ok());
    ASSERT_TRUE(update_master_progress(db(), "m1", "finalizing", 0.2, std::string("reencoded"), std::nullopt, false).ok());
    // Progress 7.0 reads back as 1.0, and a missing route keeps "reencoded" from the earlier
    // report.
    ASSERT_TRUE(update_master_progress(db(), "m1", "finalizing", 7.0, std::nullopt, std::nullopt, false).ok());
    EXPECT_EQ(scalar("SELECT encoding_path || ' ' || progress FROM recording_masters"), "reencoded 1.0");

    // The last argument true stamps completed_at_utc with the same value written to
    // updated_at_utc.
    ASSERT_TRUE(update_master_progress(db(), "m1", "completed", 1, std::nullopt, std::nullopt, true).ok());
    EXPECT_EQ(scalar("SELECT completed_at_utc = updated_at_utc FROM recording_masters"), "1");
    // A failure report with progress -1 stores 0.0, sets the error message and clears
    // completed_at_utc again, so the IS NULL test yields 1.
    ASSERT_TRUE(update_master_progress(db(), "m1", "failed", -1, std::nullopt, std::string("bad"), false).ok());
    EXPECT_EQ(scalar("SELECT status || ' ' || progress || ' ' || error_message || ' ' || (completed_at_utc IS NULL) "
                     "FROM recording_masters"),
              "failed 0.0 bad 1");
}

// Each pass upserts over the same project's row. Only queued and finalizing become canceled with
// the fixed exit message; completed and failed keep their status and have no error. In every case
// progress stays 0.25 and completed_at_utc stays null.
TEST_F(Masters, RecoveryCancelsAnUnfinishedBuild) {
    for (const char* status : {"queued", "finalizing", "completed", "failed"}) {
        SCOPED_TRACE(status);
        MasterRecording master = queued_master("m1", "2024-05-01T20:00:00+00:00");
        master.status = status;
        master.progress = 0.25;
        ASSERT_TRUE(upsert_recording_master(db(), master).ok());
        ASSERT_TRUE(recover_interrupted_master(db()).ok());
        const bool unfinished = std::string(status) == "queued" || std::string(status) == "finalizing";
        EXPECT_EQ(scalar("SELECT status FROM recording_masters"), unfinished ? "canceled" : status);
        EXPECT_EQ(scalar("SELECT COALESCE(error_message, '-') FROM recording_masters"),
                  unfinished ? "Application exited before the full recording was completed" : "-");
        EXPECT_EQ(scalar("SELECT progress || ' ' || (completed_at_utc IS NULL) FROM recording_masters"), "0.25 1");
    }
}

}  // namespace
}  // namespace tarvo
