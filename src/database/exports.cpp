/*
 * Writes and updates the clip export rows of a project database, each function on its own
 * connection from open_connection. insert_export stores the queued row and, when given, the record
 * of the reserved output file in one immediate transaction, so the two are committed together.
 * update_export_progress overwrites a row's status fields in a single statement. The two recovery
 * functions turn rows left queued or exporting into failures after a restart, the second sparing
 * the ids still running.
 */
#include "database/exports.hpp"

#include "database/connection.hpp"
#include "database/export_folder_files.hpp"
#include "database/progress.hpp"
#include "model/clock.hpp"
#include "model/json_record.hpp"
#include "model/statuses.hpp"
#include "model/unicode.hpp"

namespace tarvo {
Status insert_export(const std::filesystem::path& database_path, std::string_view export_id,
                     std::string_view clip_id, std::int64_t clip_edit_revision,
                     const std::filesystem::path& output_path, const std::optional<StoredFileIdentity>& reserved) {
    const std::string now = now_utc_rfc3339();
    TARVO_TRY(sqlite::Connection connection, open_connection(database_path));
    // Taken before the insert so that the export row and its file record are both committed, and
    // an early return on a failure leaves neither committed.
    TARVO_TRY(sqlite::Transaction transaction, sqlite::Transaction::begin_immediate(connection));
    // The placeholders are numbered to match the bind order below: id, clip, path, time, revision,
    // status; the status is bound, not written into the SQL.
    TARVO_CHECK(connection.execute(
        "INSERT INTO exports (id, clip_id, preset, output_path, status, progress, created_at_utc, "
        "clip_edit_revision) VALUES (?1, ?2, 'mp4-default', ?3, ?6, 0, ?4, ?5)",
        export_id, clip_id, utf8_lossy(output_path.native()), now, clip_edit_revision, export_status::kQueued));
    // Keyed by the bare file name, because export folder records name files within the exports
    // folder.
    if (reserved) TARVO_CHECK(record_export_folder_file(connection, output_path.filename().native(), *reserved));
    return transaction.commit();
}

Status update_export_progress(const std::filesystem::path& database_path, std::string_view export_id,
                              std::string_view status, double progress, std::optional<std::string> error,
                              bool mark_completed) {
    std::optional<std::string> completed_at;
    // Left empty otherwise, which binds NULL and so clears any completion time set earlier.
    if (mark_completed) completed_at = now_utc_rfc3339();
    TARVO_TRY(sqlite::Connection connection, open_connection(database_path));
    // A null `error` likewise binds NULL and erases an earlier error message.
    TARVO_CHECK(connection.execute(
        "UPDATE exports SET status = ?1, progress = ?2, error_message = ?3, completed_at_utc = ?4 WHERE id = ?5",
        status, clamp_progress(progress), error, completed_at, export_id));
    return {};
}

Result<std::vector<std::string>> export_output_paths(const std::filesystem::path& database_path) {
    TARVO_TRY(sqlite::Connection connection, open_connection(database_path));
    return connection.query_all("SELECT output_path FROM exports",
                                [](const sqlite::Statement& row) -> Result<std::string> { return row.text(0); });
}

Result<std::vector<ExportOutput>> export_outputs(const std::filesystem::path& database_path) {
    TARVO_TRY(sqlite::Connection connection, open_connection(database_path));
    return connection.query_all("SELECT status, output_path FROM exports",
                                [](const sqlite::Statement& statement) -> Result<ExportOutput> {
                                    // Both columns are read first; row.status() then reports a
                                    // failed read, so it is never returned as an empty string.
                                    sqlite::Row row(statement);
                                    ExportOutput output{row.text(0), row.text(1)};
                                    TARVO_CHECK(row.status());
                                    return output;
                                });
}

Status recover_interrupted_exports(const std::filesystem::path& database_path) {
    TARVO_TRY(sqlite::Connection connection, open_connection(database_path));
    // Rows already completed or failed are left untouched.
    TARVO_CHECK(connection.execute(
        "UPDATE exports SET status = ?2, error_message = 'Application exited before export completed', "
        "completed_at_utc = ?1 WHERE status IN (?3, ?4)",
        now_utc_rfc3339(), export_status::kFailed, export_status::kQueued, export_status::kExporting));
    return {};
}

Status recover_interrupted_exports_except(const std::filesystem::path& database_path,
                                          const std::vector<std::string>& running_export_ids) {
    // The ids travel as one bound JSON array, however many there are.
    TARVO_TRY(sqlite::Connection connection, open_connection(database_path));
    // For running ids {"a", "b"} the bound text is ["a","b"], which json_each expands into one row
    // per id; an empty list gives no rows, so every queued or exporting export fails, as in
    // recover_interrupted_exports.
    TARVO_CHECK(connection.execute(
        "UPDATE exports SET status = ?3, error_message = 'Application exited before export completed', "
        "completed_at_utc = ?1 WHERE status IN (?4, ?5) "
        "AND id NOT IN (SELECT value FROM json_each(?2))",
        now_utc_rfc3339(), json::to_json(running_export_ids), export_status::kFailed, export_status::kQueued,
        export_status::kExporting));
    return {};
}

}  // namespace tarvo
