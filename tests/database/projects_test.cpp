/*
 * Exercises the project and recording-session queries against the prepared project database of the
 * testing::ProjectDatabase fixture, reached through db(), scalar() and testing::exec(). Each test
 * calls load_project, set_project_status, begin_recording_session, end_recording_session,
 * close_recording or recover_interrupted_recording, then reads the result back with plain SQL.
 * Several tests corrupt rows, delete them or install a trigger to force the failure paths. The SQL
 * runs without WHERE on projects, so the tests rely on a single project row, and scalar() returns
 * text in which SQL NULL reads as "NULL".
 */
#include "database/projects.hpp"
#include "database/support/project_database.hpp"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

using testing::kProjectId;

// Adds nothing to the fixture; it only gives this file's tests their own suite name.
class Projects : public testing::ProjectDatabase {};

TEST_F(Projects, ProjectRoundTrips) {
    auto project = load_project(db());
    ASSERT_TRUE(project.ok()) << project.error().display();
    const Project expected = testing::sample_project();
    EXPECT_EQ(project->id, expected.id);
    EXPECT_EQ(project->name, expected.name);
    EXPECT_EQ(project->source_url, expected.source_url);
    EXPECT_EQ(project->recording_path, expected.recording_path);
    // The status is checked against a literal rather than the sample, so a fresh project loads as
    // ready with neither a start nor an end time.
    EXPECT_EQ(project->status, "ready");
    EXPECT_FALSE(project->started_at_utc.has_value());
    EXPECT_FALSE(project->ended_at_utc.has_value());
    EXPECT_EQ(project->created_at_utc, expected.created_at_utc);
}

TEST_F(Projects, MissingOrMistypedProjectRowIsADatabaseError) {
    // A blob stored in the name column makes the text read fail, and load_project reports that as
    // a Database error instead of filling in a default.
    testing::exec(db(), "UPDATE projects SET name = X'41'");
    auto mistyped = load_project(db());
    ASSERT_FALSE(mistyped.ok());
    EXPECT_EQ(mistyped.error().kind(), ErrorKind::Database);

    testing::exec(db(), "DELETE FROM projects");
    auto missing = load_project(db());
    ASSERT_FALSE(missing.ok());
    // With the row gone, the load fails with the no-rows message of the query layer.
    EXPECT_EQ(missing.error().display(), "Database error: Query returned no rows");
}

TEST_F(Projects, StatusUpdateSetsTheEndOnlyWhenAsked) {
    ASSERT_TRUE(set_project_status(db(), "failed", false).ok());
    EXPECT_EQ(scalar("SELECT status FROM projects"), "failed");
    EXPECT_EQ(scalar("SELECT ended_at_utc FROM projects"), "NULL");
    // The update time changes even though the end time stays NULL, so a status change stamps
    // updated_at_utc whether or not the flag is set.
    EXPECT_NE(scalar("SELECT updated_at_utc FROM projects"), testing::sample_project().updated_at_utc);

    ASSERT_TRUE(set_project_status(db(), "stopped", true).ok());
    EXPECT_EQ(scalar("SELECT status FROM projects"), "stopped");
    // With the flag, the end time equals the update time written by the same call; comparing
    // inside SQL avoids reading a clock.
    EXPECT_EQ(scalar("SELECT ended_at_utc = updated_at_utc FROM projects"), "1");

    // Without the flag an end time already set stays exactly as it was.
    testing::exec(db(), "UPDATE projects SET ended_at_utc = '2024-05-01T20:00:00+00:00'");
    ASSERT_TRUE(set_project_status(db(), "failed", false).ok());
    EXPECT_EQ(scalar("SELECT status || ' ' || ended_at_utc FROM projects"), "failed 2024-05-01T20:00:00+00:00");
    EXPECT_NE(scalar("SELECT updated_at_utc FROM projects"), "2024-05-01T20:00:00+00:00");
}

TEST_F(Projects, SessionsMarkTheProjectAndKeepItsFirstStart) {
    auto first = begin_recording_session(db(), kProjectId);
    ASSERT_TRUE(first.ok()) << first.error().display();
    EXPECT_EQ(first->size(), 36u);
    const std::string first_start = scalar("SELECT started_at_utc FROM projects");
    EXPECT_EQ(scalar("SELECT status FROM projects"), "recording");
    // One begin call gives the session and the project the same start timestamp.
    EXPECT_EQ(scalar("SELECT started_at_utc FROM recording_sessions WHERE id = '" + *first + "'"), first_start);

    // Ending the session does not touch the project, so the test sets the project status itself;
    // close_recording, tested below, does both.
    ASSERT_TRUE(end_recording_session(db(), *first, "failed", -9, std::string("streamlink exited")).ok());
    ASSERT_TRUE(set_project_status(db(), "failed", true).ok());
    EXPECT_EQ(scalar("SELECT status || ' ' || process_exit_code || ' ' || error_message FROM recording_sessions"),
              "failed -9 streamlink exited");

    auto second = begin_recording_session(db(), kProjectId);
    ASSERT_TRUE(second.ok());
    EXPECT_NE(*second, *first);
    // A second session keeps the project's first start time, clears its end time and marks it
    // recording again.
    EXPECT_EQ(scalar("SELECT started_at_utc FROM projects"), first_start);
    EXPECT_EQ(scalar("SELECT ended_at_utc FROM projects"), "NULL");
    EXPECT_EQ(scalar("SELECT status FROM projects"), "recording");

    // Ending replaces the exit code and the message, also by nothing.
    ASSERT_TRUE(end_recording_session(db(), *first, "stopped", std::nullopt, std::nullopt).ok());
    // The AND yields 1 only when both columns are NULL, so passing nullopt overwrites the earlier
    // code and message.
    EXPECT_EQ(scalar("SELECT process_exit_code IS NULL AND error_message IS NULL FROM recording_sessions "
                     "WHERE id = '" + *first + "'"),
              "1");
    // A session id with no row is no error.
    EXPECT_TRUE(end_recording_session(db(), "no-such-session", "stopped", 0, std::nullopt).ok());
}

// A recording's close ends its session and the project with one commit: both or neither.
TEST_F(Projects, ClosingARecordingEndsTheSessionAndTheProjectTogether) {
    auto session = begin_recording_session(db(), kProjectId);
    ASSERT_TRUE(session.ok());
    // The trigger aborts any update of projects, so the session update made in the same
    // transaction must roll back with it.
    testing::exec(db(), "CREATE TRIGGER refuse_status BEFORE UPDATE ON projects BEGIN SELECT RAISE(ABORT, 'refused'); "
                        "END;");
    EXPECT_FALSE(close_recording(db(), *session, "stopped", std::nullopt, std::nullopt).ok());
    // The session still reads as recording with no end time, which shows that the rollback
    // happened.
    EXPECT_EQ(scalar("SELECT status || ' ' || (ended_at_utc IS NULL) FROM recording_sessions"), "recording 1");

    testing::exec(db(), "DROP TRIGGER refuse_status;");
    ASSERT_TRUE(close_recording(db(), *session, "failed", 1, std::string("ffmpeg exited")).ok());
    EXPECT_EQ(scalar("SELECT status || ' ' || process_exit_code || ' ' || error_message FROM recording_sessions"),
              "failed 1 ffmpeg exited");
    EXPECT_EQ(scalar("SELECT status FROM projects"), "failed");
    // Session and project are closed with the same end timestamp.
    EXPECT_EQ(scalar("SELECT ended_at_utc FROM projects"), scalar("SELECT ended_at_utc FROM recording_sessions"));
}

TEST_F(Projects, SessionOfAMissingProjectIsRefused) {
    // No project has this id, so the foreign key the connection enforces rejects the insert, and
    // the engine's message comes through unchanged.
    auto session = begin_recording_session(db(), "another-project");
    ASSERT_FALSE(session.ok());
    EXPECT_EQ(session.error().display(), "Database error: FOREIGN KEY constraint failed");
}

TEST_F(Projects, RecoveryClosesRunningSessionsAndThenTheProject) {
    // s1 and s2 are in the running states recording and reconnecting, while s3 has already
    // stopped; s1 carries a message and s2 carries none.
    testing::exec(db(), std::string("UPDATE projects SET status = 'recording';") +
                            "INSERT INTO recording_sessions (id, project_id, started_at_utc, status, error_message) "
                            "VALUES ('s1', '" + kProjectId + "', '2024-05-01T18:00:00+00:00', 'recording', 'kept'),"
                            "('s2', '" + kProjectId + "', '2024-05-01T18:01:00+00:00', 'reconnecting', NULL),"
                            "('s3', '" + kProjectId + "', '2024-05-01T17:00:00+00:00', 'stopped', NULL);");
    auto recovered = recover_interrupted_recording(db());
    ASSERT_TRUE(recovered.ok()) << recovered.error().display();
    EXPECT_TRUE(*recovered);
    // Recovery marks s1 and s2 interrupted, keeps s1's own message, gives s2 a default one and
    // leaves the stopped s3 as it was.
    EXPECT_EQ(scalar("SELECT group_concat(id || ':' || status || ':' || COALESCE(error_message, '-'), ' ') FROM "
                     "(SELECT * FROM recording_sessions ORDER BY id)"),
              "s1:interrupted:kept s2:interrupted:Application exited before the recording was stopped "
              "s3:stopped:-");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM recording_sessions WHERE status = 'interrupted' AND ended_at_utc IS NOT NULL"),
              "2");
    EXPECT_EQ(scalar("SELECT status FROM projects"), "interrupted");
    EXPECT_EQ(scalar("SELECT ended_at_utc IS NOT NULL FROM projects"), "1");

    // Nothing left running: nothing changes.
    auto again = recover_interrupted_recording(db());
    ASSERT_TRUE(again.ok());
    // The second run finds no running session and reports false.
    EXPECT_FALSE(*again);
}

TEST_F(Projects, RecoveryLeavesTheProjectAloneWhenNoSessionRan) {
    // Only the project claims to be recording; with no running session, recovery reports false and
    // leaves the project status unchanged.
    testing::exec(db(), "UPDATE projects SET status = 'recording'");
    auto recovered = recover_interrupted_recording(db());
    ASSERT_TRUE(recovered.ok());
    EXPECT_FALSE(*recovered);
    EXPECT_EQ(scalar("SELECT status FROM projects"), "recording");
}

}  // namespace
}  // namespace tarvo
