/*
 * Reads and writes the recording_masters row that tracks a project's full recording: loading it,
 * writing it whole, updating its status and progress, and marking rows left queued or finalizing
 * as canceled. Each function taking a path opens its own connection. The overload taking a
 * connection lets a caller such as record_queued_build write the row inside its own transaction.
 */
#include "database/masters.hpp"

#include "database/connection.hpp"
#include "database/progress.hpp"
#include "model/clock.hpp"
#include "model/statuses.hpp"

namespace tarvo {

Result<std::optional<MasterRecording>> load_recording_master(const std::filesystem::path& database_path) {
    TARVO_TRY(sqlite::Connection connection, open_connection(database_path));
    TARVO_TRY(sqlite::Statement statement,
              connection.prepare("SELECT id, project_id, output_path, status, progress, encoding_path, "
                                 "source_duration_ms, source_segment_count, error_message, created_at_utc, "
                                 "updated_at_utc, completed_at_utc FROM recording_masters LIMIT 1"));
    // The query has no WHERE and no ORDER BY, so whichever row SQLite returns first is read. That
    // result is determinate only while the table holds one row. An empty table gives an empty
    // optional.
    TARVO_TRY(bool has_row, statement.step());
    if (!has_row) return std::optional<MasterRecording>();
    sqlite::Row row(statement);
    MasterRecording master;
    master.id = row.text(0);
    master.project_id = row.text(1);
    master.output_path = row.text(2);
    master.status = row.text(3);
    master.progress = row.real(4);
    master.encoding_path = row.optional_text(5);
    master.source_duration_ms = row.integer(6);
    master.source_segment_count = row.integer(7);
    master.error = row.optional_text(8);
    master.created_at_utc = row.text(9);
    master.updated_at_utc = row.text(10);
    master.completed_at_utc = row.optional_text(11);
    TARVO_CHECK(row.status());
    return std::optional<MasterRecording>(std::move(master));
}

Status upsert_recording_master(const std::filesystem::path& database_path, const MasterRecording& master) {
    TARVO_TRY(sqlite::Connection connection, open_connection(database_path));
    return upsert_recording_master(connection, master);
}

Status upsert_recording_master(sqlite::Connection& connection, const MasterRecording& master) {
    // On a second write for the same project_id, every column but created_at_utc is replaced. The
    // row therefore keeps its first creation stamp while taking the new id.
    TARVO_CHECK(connection.execute(
        "INSERT INTO recording_masters (id, project_id, output_path, status, progress, encoding_path, "
        "source_duration_ms, source_segment_count, error_message, created_at_utc, updated_at_utc, completed_at_utc) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) "
        "ON CONFLICT(project_id) DO UPDATE SET id=excluded.id, output_path=excluded.output_path, "
        "status=excluded.status, progress=excluded.progress, encoding_path=excluded.encoding_path, "
        "source_duration_ms=excluded.source_duration_ms, source_segment_count=excluded.source_segment_count, "
        "error_message=excluded.error_message, updated_at_utc=excluded.updated_at_utc, "
        "completed_at_utc=excluded.completed_at_utc",
        master.id, master.project_id, master.output_path, master.status, clamp_progress(master.progress),
        master.encoding_path, master.source_duration_ms, master.source_segment_count, master.error,
        master.created_at_utc, master.updated_at_utc, master.completed_at_utc));
    return {};
}

Status update_master_progress(const std::filesystem::path& database_path, std::string_view master_id,
                              std::string_view status, double progress, std::optional<std::string> encoding_path,
                              std::optional<std::string> error, bool mark_completed) {
    const std::string now = now_utc_rfc3339();
    std::optional<std::string> completed_at;
    if (mark_completed) completed_at = now;
    TARVO_TRY(sqlite::Connection connection, open_connection(database_path));
    // A null encoding_path keeps the stored one. error_message and completed_at_utc are always
    // replaced: with mark_completed false, completed_at_utc becomes NULL even if it was set. An id
    // that no longer names the row changes nothing, with no error.
    TARVO_CHECK(connection.execute(
        "UPDATE recording_masters SET status=?1, progress=?2, encoding_path=COALESCE(?3, encoding_path), "
        "error_message=?4, updated_at_utc=?5, completed_at_utc=?6 WHERE id=?7",
        status, clamp_progress(progress), encoding_path, error, now, completed_at, master_id));
    return {};
}

Status recover_interrupted_master(const std::filesystem::path& database_path) {
    TARVO_TRY(sqlite::Connection connection, open_connection(database_path));
    // Only rows that are queued or finalizing are touched. Their progress and completion stamp
    // stay as they were. ?1 is the timestamp and ?2 the canceled status.
    TARVO_CHECK(connection.execute(
        "UPDATE recording_masters SET status=?2, error_message='Application exited before the full "
        "recording was completed', updated_at_utc=?1 WHERE status IN (?3, ?4)",
        now_utc_rfc3339(), master_status::kCanceled, master_status::kQueued, master_status::kFinalizing));
    return {};
}

}  // namespace tarvo
