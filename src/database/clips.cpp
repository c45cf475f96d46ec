#include "database/clips.hpp"

#include "database/connection.hpp"
#include "database/not_found.hpp"
#include "model/json_record.hpp"
#include "model/statuses.hpp"

namespace tarvo {
namespace {

constexpr std::string_view kClipColumns =
    "SELECT id, project_id, start_time_ms, end_time_ms, title, notes, status, target_format, created_at_utc, "
    "updated_at_utc, editor_state_json, edit_revision FROM clips";

ClipEditorState stored_editor_state(std::string_view text) {
    // A text that no longer reads (hand-edited, or from a newer build) must not make
    // the clip unreadable: it shows the default until the clip is next saved.
    auto state = json::read_json_text<ClipEditorState>(text);
    return state.ok() ? std::move(state).value() : ClipEditorState{};
}

}  // namespace

Status insert_clip(const std::filesystem::path& database_path, const Clip& clip) {
    TARVO_TRY(sqlite::Connection connection, open_connection_for_user_edit(database_path));
    const std::string editor_state = json::to_json(clip.editor_state);
    TARVO_CHECK(connection.execute(
        "INSERT INTO clips (id, project_id, start_time_ms, end_time_ms, title, notes, status, target_format, "
        "created_at_utc, updated_at_utc, editor_state_json, edit_revision) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
        clip.id, clip.project_id, clip.start_time_ms, clip.end_time_ms, clip.title, clip.notes, clip.status,
        clip.target_format, clip.created_at_utc, clip.updated_at_utc, editor_state, clip.edit_revision));
    return {};
}

Status update_clip_row(const std::filesystem::path& database_path, const Clip& clip) {
    TARVO_TRY(sqlite::Connection connection, open_connection_for_user_edit(database_path));
    const std::string editor_state = json::to_json(clip.editor_state);
    TARVO_TRY(std::int64_t changed,
              connection.execute("UPDATE clips SET start_time_ms = ?1, end_time_ms = ?2, title = ?3, notes = ?4, "
                                 "updated_at_utc = ?5, editor_state_json = ?6, edit_revision = ?7 "
                                 "WHERE id = ?8 AND project_id = ?9",
                                 clip.start_time_ms, clip.end_time_ms, clip.title, clip.notes, clip.updated_at_utc,
                                 editor_state, clip.edit_revision, clip.id, clip.project_id));
    if (changed == 0) return not_found("Clip");
    return {};
}

Status delete_clip_checked(const std::filesystem::path& database_path, std::string_view project_id,
                           std::string_view clip_id) {
    TARVO_TRY(sqlite::Connection connection, open_connection_for_user_edit(database_path));
    // Immediate: the count takes the write lock with it, so an export queued by another
    // command cannot slip in between the check and the delete (and be deleted with it).
    TARVO_TRY(sqlite::Transaction transaction, sqlite::Transaction::begin_immediate(connection));
    TARVO_TRY(std::int64_t active,
              connection.query_row("SELECT COUNT(*) FROM exports e JOIN clips c ON c.id = e.clip_id "
                                   "WHERE c.id = ?1 AND c.project_id = ?2 AND e.status IN (?3, ?4)",
                                   [](const sqlite::Statement& row) { return row.integer(0); }, clip_id, project_id,
                                   export_status::kQueued, export_status::kExporting));
    if (active > 0) return AppError::validation("Cancel the active export before deleting this clip");
    TARVO_TRY(std::int64_t deleted,
              connection.execute("DELETE FROM clips WHERE id = ?1 AND project_id = ?2", clip_id, project_id));
    if (deleted == 0) return not_found("Clip");
    TARVO_CHECK(transaction.commit());
    return {};
}

Result<Clip> load_clip(const std::filesystem::path& database_path, std::string_view project_id,
                       std::string_view clip_id) {
    TARVO_TRY(sqlite::Connection connection, open_connection(database_path));
    TARVO_TRY(Clip clip, connection.query_row(std::string(kClipColumns) + " WHERE id = ?1 AND project_id = ?2",
                                              map_clip_row, clip_id, project_id));
    TARVO_CHECK(latest_export_for_clip(connection, clip));
    return clip;
}

Result<std::vector<Clip>> list_clips(const std::filesystem::path& database_path) {
    TARVO_TRY(sqlite::Connection connection, open_connection(database_path));
    // One read transaction for the clips and all their look-ups: each statement on its own
    // would start a read of its own, and with the journal kept every such start opens it to
    // see whether it is hot (hundreds of opens for a project's clips). The clips and their
    // exports are also read at one moment. Closing the connection ends it on any failure; a
    // transaction of the caller's (ReadsTogether) serves as it is.
    const bool own_transaction = !connection.in_transaction();
    if (own_transaction) TARVO_CHECK(connection.execute_batch("BEGIN"));
    TARVO_TRY(std::vector<Clip> clips,
              connection.query_all(std::string(kClipColumns) + " ORDER BY rowid", map_clip_row));
    if (!clips.empty()) {
        // One look-up statement for every clip: preparing it costs more than running it.
        TARVO_TRY(sqlite::Statement latest_export, prepare_latest_export(connection));
        for (Clip& clip : clips) {
            latest_export.reset();
            TARVO_CHECK(latest_export_for_clip(latest_export, clip));
        }
    }
    // Ended here, the connection is at rest and kept for the next operation.
    if (own_transaction) TARVO_CHECK(connection.execute_batch("COMMIT"));
    return clips;
}

Result<Clip> map_clip_row(const sqlite::Statement& statement) {
    sqlite::Row row(statement);
    const std::string editor_state = row.text(10);
    Clip clip;
    clip.id = row.text(0);
    clip.project_id = row.text(1);
    clip.start_time_ms = row.integer(2);
    clip.end_time_ms = row.integer(3);
    clip.title = row.text(4);
    clip.notes = row.text(5);
    clip.status = row.text(6);
    clip.target_format = row.text(7);
    clip.created_at_utc = row.text(8);
    clip.updated_at_utc = row.text(9);
    clip.edit_revision = row.integer(11);
    TARVO_CHECK(row.status());
    clip.editor_state = stored_editor_state(editor_state);
    clip.gap_warning.reset();
    clip.export_status.reset();
    clip.export_path.reset();
    clip.export_stale = false;
    return clip;
}

Result<sqlite::Statement> prepare_latest_export(sqlite::Connection& connection) {
    return connection.prepare(
        "SELECT status, output_path, clip_edit_revision FROM exports WHERE clip_id = ?1 "
        "ORDER BY rowid DESC LIMIT 1");
}

Status latest_export_for_clip(sqlite::Connection& connection, Clip& clip) {
    TARVO_TRY(sqlite::Statement statement, prepare_latest_export(connection));
    return latest_export_for_clip(statement, clip);
}

Status latest_export_for_clip(sqlite::Statement& statement, Clip& clip) {
    TARVO_CHECK(statement.bind(1, clip.id));
    TARVO_TRY(bool has_row, statement.step());
    if (!has_row) return {};
    sqlite::Row row(statement);
    std::string status = row.text(0);
    std::string output_path = row.text(1);
    const std::int64_t revision = row.integer(2);
    TARVO_CHECK(row.status());
    clip.export_status = std::move(status);
    clip.export_path = std::move(output_path);
    clip.export_stale = revision != clip.edit_revision;
    return {};
}

}  // namespace tarvo
