/*
 * Reads and writes the project row and its recording sessions in the project file, each call
 * opening its own connection through open_connection. begin_recording_session returns the id that
 * end_recording_session or close_recording later closes, and after a crash
 * recover_interrupted_recording_sessions closes whatever was left running. Writes that must agree
 * share one immediate transaction and one timestamp, so the project's status and times follow its
 * sessions. Apart from begin_recording_session, the project updates carry no id filter and touch
 * every row of projects, which in a file of one project is that project.
 */
#include "database/projects.hpp"

#include "database/connection.hpp"
#include "model/clock.hpp"
#include "model/ids.hpp"
#include "model/statuses.hpp"

namespace tarvo {

// Every column is written as given, times included; an id already in the table fails on its
// primary key.
Status insert_project(const std::filesystem::path& database_path, const Project& project) {
    TARVO_TRY(sqlite::Connection connection, open_connection(database_path));
    TARVO_CHECK(connection.execute(
        "INSERT INTO projects (id, name, platform, channel_name, source_url, selected_quality, started_at_utc, "
        "ended_at_utc, recording_path, status, created_at_utc, updated_at_utc) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
        project.id, project.name, project.platform, project.channel_name, project.source_url,
        project.selected_quality, project.started_at_utc, project.ended_at_utc, project.recording_path,
        project.status, project.created_at_utc, project.updated_at_utc));
    return {};
}

Result<Project> load_project(const std::filesystem::path& database_path) {
    TARVO_TRY(sqlite::Connection connection, open_connection(database_path));
    // LIMIT 1 takes a row without any order; with one project per file that row is the project.
    return connection.query_row(
        "SELECT id, name, platform, channel_name, source_url, selected_quality, started_at_utc, ended_at_utc, "
        "recording_path, status, created_at_utc, updated_at_utc FROM projects LIMIT 1",
        [](const sqlite::Statement& statement) -> Result<Project> {
            // The twelve reads follow the SELECT's column order, and row.status() is checked once
            // after all of them, so a failed read comes back as the error rather than as a partly
            // filled project.
            sqlite::Row row(statement);
            Project project;
            project.id = row.text(0);
            project.name = row.text(1);
            project.platform = row.text(2);
            project.channel_name = row.text(3);
            project.source_url = row.text(4);
            project.selected_quality = row.text(5);
            project.started_at_utc = row.optional_text(6);
            project.ended_at_utc = row.optional_text(7);
            project.recording_path = row.text(8);
            project.status = row.text(9);
            project.created_at_utc = row.text(10);
            project.updated_at_utc = row.text(11);
            TARVO_CHECK(row.status());
            return project;
        });
}

Status set_project_status(const std::filesystem::path& database_path, std::string_view status, bool mark_ended) {
    // The time is taken before the connection opens and fills both ?3 places, so with mark_ended
    // the end and update times are equal; without it the CASE keeps the stored end time.
    const std::string now = now_utc_rfc3339();
    TARVO_TRY(sqlite::Connection connection, open_connection(database_path));
    TARVO_CHECK(connection.execute(
        "UPDATE projects SET status = ?1, ended_at_utc = CASE WHEN ?2 THEN ?3 ELSE ended_at_utc END, "
        "updated_at_utc = ?3",
        status, mark_ended, now));
    return {};
}

Result<std::string> begin_recording_session(const std::filesystem::path& database_path, std::string_view project_id) {
    std::string session_id = new_uuid();
    const std::string now = now_utc_rfc3339();
    TARVO_TRY(sqlite::Connection connection, open_connection(database_path));
    // One commit for both: the session is never there without the project saying so, and a
    // commit is a dozen calls to the disk.
    TARVO_TRY(sqlite::Transaction transaction, sqlite::Transaction::begin_immediate(connection));
    TARVO_CHECK(connection.execute(
        "INSERT INTO recording_sessions (id, project_id, started_at_utc, status) VALUES (?1, ?2, ?3, ?4)",
        session_id, project_id, now, recording_status::kRecording));
    // COALESCE keeps the first start across sessions: a project resumed in a later session keeps
    // the start of its first one, while its end time is cleared until the recording closes. ?3 is
    // the third bound value, the status.
    TARVO_CHECK(connection.execute(
        "UPDATE projects SET started_at_utc = COALESCE(started_at_utc, ?1), ended_at_utc = NULL, "
        "status = ?3, updated_at_utc = ?1 WHERE id = ?2",
        now, project_id, recording_status::kRecording));
    // The id is returned only after the commit, so a caller never holds the id of a session that
    // was not written.
    TARVO_CHECK(transaction.commit());
    return session_id;
}

namespace {

// The session's end as one statement on `connection`, stamped `now`.
Status write_session_end(sqlite::Connection& connection, std::string_view session_id, std::string_view status,
                         std::optional<std::int32_t> exit_code, std::optional<std::string> error_message,
                         const std::string& now) {
    std::optional<std::int64_t> code;
    // The 32-bit exit code is widened to std::int64_t before it is bound.
    if (exit_code) code = *exit_code;
    TARVO_CHECK(connection.execute(
        "UPDATE recording_sessions SET ended_at_utc = ?1, status = ?2, process_exit_code = ?3, "
        "error_message = ?4 WHERE id = ?5",
        now, status, code, error_message, session_id));
    return {};
}

}  // namespace

Status end_recording_session(const std::filesystem::path& database_path, std::string_view session_id,
                             std::string_view status, std::optional<std::int32_t> exit_code,
                             std::optional<std::string> error_message) {
    TARVO_TRY(sqlite::Connection connection, open_connection(database_path));
    return write_session_end(connection, session_id, status, exit_code, std::move(error_message), now_utc_rfc3339());
}

Status close_recording(const std::filesystem::path& database_path, std::string_view session_id,
                       std::string_view status, std::optional<std::int32_t> exit_code,
                       std::optional<std::string> error_message) {
    TARVO_TRY(sqlite::Connection connection, open_connection(database_path));
    // One timestamp ends both the session and the project, so their end times match exactly.
    const std::string now = now_utc_rfc3339();
    TARVO_TRY(sqlite::Transaction transaction, sqlite::Transaction::begin_immediate(connection));
    TARVO_CHECK(write_session_end(connection, session_id, status, exit_code, std::move(error_message), now));
    // There is no WHERE: the project row takes the session's own status as its status.
    TARVO_CHECK(connection.execute("UPDATE projects SET status = ?1, ended_at_utc = ?2, updated_at_utc = ?2", status,
                                   now));
    TARVO_CHECK(transaction.commit());
    return {};
}

Result<bool> recover_interrupted_recording(const std::filesystem::path& database_path) {
    TARVO_TRY(std::optional<std::string> latest, recover_interrupted_recording_sessions(database_path));
    // The name is read under the same transaction and status filter as the update, so it is
    // present exactly when a session was closed.
    return latest.has_value();
}

Result<std::optional<std::string>> recover_interrupted_recording_sessions(const std::filesystem::path& database_path) {
    TARVO_TRY(sqlite::Connection connection, open_connection(database_path));
    // The project follows its sessions only when a session was closed: both updates
    // commit together, so a failure of the second cannot leave the project "recording"
    // with no running session left to find next time.
    TARVO_TRY(sqlite::Transaction transaction, sqlite::Transaction::begin_immediate(connection));
    // Read inside the transaction, so the session named is one of those closed below.
    TARVO_TRY(std::vector<std::string> running,
              connection.query_all(
                  "SELECT id FROM recording_sessions WHERE status IN (?1, ?2, ?3) "
                  "ORDER BY rowid DESC LIMIT 1",
                  [](const sqlite::Statement& row) { return row.text(0); }, recording_status::kRecording,
                  recording_status::kStarting, recording_status::kReconnecting));
    // A session keeps any error message it already had; only one without a message gets the crash
    // text.
    TARVO_TRY(std::int64_t sessions,
              connection.execute("UPDATE recording_sessions SET ended_at_utc = ?1, status = ?2, "
                                 "error_message = COALESCE(error_message, 'Application exited before the "
                                 "recording was stopped') WHERE status IN (?3, ?4, ?5)",
                                 now_utc_rfc3339(), recording_status::kInterrupted, recording_status::kRecording,
                                 recording_status::kStarting, recording_status::kReconnecting));
    // Nothing was written, so returning before the commit drops no change, and the project is left
    // as it was.
    if (sessions == 0) return std::optional<std::string>();
    // Only a project still in one of the three running states becomes interrupted; one that had
    // already stopped keeps its status and end time.
    TARVO_CHECK(connection.execute(
        "UPDATE projects SET status = ?2, ended_at_utc = ?1, updated_at_utc = ?1 WHERE status IN (?3, ?4, ?5)",
        now_utc_rfc3339(), recording_status::kInterrupted, recording_status::kRecording, recording_status::kStarting,
        recording_status::kReconnecting));
    TARVO_CHECK(transaction.commit());
    // The name is that of the closed session with the largest rowid, the one row the select kept.
    if (running.empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(running.front()));
}

}  // namespace tarvo
