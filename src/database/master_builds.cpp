/*
 * Keeps the build records in recording_master_builds and their segments in
 * recording_master_sources beside the project's recording_masters row. A build moves through its
 * statuses: queued as building with its sources, given a validated file, placed at the final name,
 * then settled as completed or failed. Every read goes through first_build and map_build over one
 * column list. Every writer opens its own connection, and each one that touches both tables, or
 * drops other records, does so inside one immediate transaction.
 */
#include "database/master_builds.hpp"

#include "database/connection.hpp"
#include "database/masters.hpp"
#include "model/clock.hpp"

namespace tarvo {

namespace {

// The trailing space lets a WHERE clause be appended directly. The column positions here are the
// indices map_build reads, so adding or reordering a column means changing both.
constexpr std::string_view kBuildColumns =
    "SELECT id, project_id, output_path, status, encoding_path, source_duration_ms, source_segment_count, "
    "sources_listed, file_size_bytes, file_modified_ns, created_at_utc, completed_at_utc, file_device, file_inode, "
    "file_fingerprint FROM recording_master_builds ";

Result<FullRecordingBuild> map_build(const sqlite::Statement& statement) {
    sqlite::Row row(statement);
    FullRecordingBuild build;
    build.id = row.text(0);
    build.project_id = row.text(1);
    build.output_path = row.text(2);
    build.status = row.text(3);
    build.encoding_path = row.optional_text(4);
    build.source_duration_ms = row.integer(5);
    build.source_segment_count = row.integer(6);
    // Any non-zero value reads as true; record_earlier_build writes 0.
    build.sources_listed = row.integer(7) != 0;
    std::optional<std::int64_t> size = row.optional_integer(8);
    std::optional<std::int64_t> modified = row.optional_integer(9);
    build.created_at_utc = row.text(10);
    build.completed_at_utc = row.optional_text(11);
    // A file identity is built only when both size and modification time are non-null. Device,
    // inode and fingerprint may still be null inside it, and a row with only one of the two reads
    // as having no file.
    if (size && modified) {
        build.file = StoredFileIdentity{*size, *modified, row.optional_integer(12), row.optional_integer(13),
                                        row.optional_text(14)};
    }
    TARVO_CHECK(row.status());
    return build;
}

// The where text must bind its single value as ?1. All matching rows are mapped and only the first
// is kept, so callers add LIMIT 1 or match by id. No match gives an empty optional, not an error.
Result<std::optional<FullRecordingBuild>> first_build(sqlite::Connection& connection, std::string_view where,
                                                      std::string_view value) {
    TARVO_TRY(std::vector<FullRecordingBuild> builds,
              connection.query_all(std::string(kBuildColumns) + std::string(where), map_build, value));
    if (builds.empty()) return std::optional<FullRecordingBuild>();
    return std::optional<FullRecordingBuild>(std::move(builds.front()));
}

}  // namespace

Status record_queued_build(const std::filesystem::path& database_path, const MasterRecording& queued,
                           const std::vector<BuildSource>& sources) {
    TARVO_TRY(sqlite::Connection connection, open_connection(database_path));
    TARVO_TRY(sqlite::Transaction transaction, sqlite::Transaction::begin_immediate(connection));
    TARVO_CHECK(upsert_recording_master(connection, queued));
    // Drops every record that is not completed, failed or placed, that is, builds that never
    // reached the final name. It runs before the insert, so a leftover record under the queued id
    // is already gone when the new one is written.
    TARVO_CHECK(connection.execute("DELETE FROM recording_master_builds WHERE status NOT IN (?1, ?2, ?3)",
                                   build_status::kCompleted, build_status::kFailed, build_status::kPlaced));
    // encoding_path starts NULL and sources_listed 1, because the sources follow in this same
    // transaction. With an empty sources vector, the build is still marked listed but has no
    // source rows.
    TARVO_CHECK(connection.execute(
        "INSERT INTO recording_master_builds (id, project_id, output_path, status, encoding_path, "
        "source_duration_ms, source_segment_count, sources_listed, created_at_utc) "
        "VALUES (?1, ?2, ?3, ?4, NULL, ?5, ?6, 1, ?7)",
        queued.id, queued.project_id, queued.output_path, build_status::kBuilding, queued.source_duration_ms,
        queued.source_segment_count, queued.created_at_utc));
    TARVO_TRY(sqlite::Statement insert,
              connection.prepare("INSERT INTO recording_master_sources (build_id, segment_id, file_size_bytes) "
                                 "VALUES (?1, ?2, ?3)"));
    for (const BuildSource& source : sources) {
        // Rewinds the statement after its previous run, so one prepared INSERT serves every
        // source.
        insert.reset();
        TARVO_CHECK(insert.bind_all(queued.id, source.segment_id, source.file_size_bytes));
        TARVO_CHECK(insert.run());
    }
    return transaction.commit();
}

Status record_earlier_build(const std::filesystem::path& database_path, const FullRecordingBuild& build) {
    TARVO_TRY(sqlite::Connection connection, open_connection(database_path));
    std::optional<std::int64_t> size, modified, device, inode;
    std::optional<std::string> fingerprint;
    if (build.file) {
        size = build.file->size_bytes;
        modified = build.file->modified_ns;
        device = build.file->device;
        inode = build.file->inode;
        fingerprint = build.file->fingerprint;
    }
    // INSERT OR REPLACE rewrites a record with the same key in full. sources_listed is fixed at 0,
    // so load_full_recording_contents lists no segments for this build.
    TARVO_CHECK(connection.execute(
        "INSERT OR REPLACE INTO recording_master_builds (id, project_id, output_path, status, encoding_path, "
        "source_duration_ms, source_segment_count, sources_listed, file_size_bytes, file_modified_ns, "
        "created_at_utc, completed_at_utc, file_device, file_inode, file_fingerprint) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, ?8, ?9, ?10, ?11, ?12, ?13, ?14)",
        build.id, build.project_id, build.output_path, build.status, build.encoding_path, build.source_duration_ms,
        build.source_segment_count, size, modified, build.created_at_utc, build.completed_at_utc, device, inode,
        fingerprint));
    return {};
}

Status record_build_file(const std::filesystem::path& database_path, std::string_view build_id,
                         const StoredFileIdentity& file) {
    TARVO_TRY(sqlite::Connection connection, open_connection(database_path));
    // The parameter numbers do not follow the column order: ?3 is the id. An id with no record
    // updates nothing and still returns success.
    TARVO_CHECK(connection.execute(
        "UPDATE recording_master_builds SET file_size_bytes = ?1, file_modified_ns = ?2, file_device = ?4, "
        "file_inode = ?5, file_fingerprint = ?6 WHERE id = ?3",
        file.size_bytes, file.modified_ns, build_id, file.device, file.inode, file.fingerprint));
    return {};
}

Status record_build_placed(const std::filesystem::path& database_path, std::string_view build_id,
                           const StoredFileIdentity& file, std::string_view route, std::string_view output_path) {
    TARVO_TRY(sqlite::Connection connection, open_connection(database_path));
    TARVO_TRY(sqlite::Transaction transaction, sqlite::Transaction::begin_immediate(connection));
    // The route is stored as encoding_path. Status placed keeps the record out of
    // record_queued_build's clean-up and makes load_placed_build find it.
    TARVO_CHECK(connection.execute(
        "UPDATE recording_master_builds SET status = ?1, file_size_bytes = ?2, file_modified_ns = ?3, "
        "encoding_path = ?4, file_device = ?6, file_inode = ?7, output_path = ?8, file_fingerprint = ?9 WHERE id = ?5",
        build_status::kPlaced, file.size_bytes, file.modified_ns, route, build_id, file.device, file.inode,
        output_path, file.fingerprint));
    // The row is matched by the build's id, so it changes only while it still names this build.
    // The same output_path goes to both tables.
    TARVO_CHECK(connection.execute("UPDATE recording_masters SET output_path = ?1 WHERE id = ?2", output_path,
                                   build_id));
    return transaction.commit();
}

Status record_completed_build(const std::filesystem::path& database_path, std::string_view build_id,
                              std::string_view route, const std::optional<std::string>& note) {
    // One stamp serves the row's updated and completed times and the build's completion time, so
    // all three match.
    const std::string now = now_utc_rfc3339();
    TARVO_TRY(sqlite::Connection connection, open_connection(database_path));
    TARVO_TRY(sqlite::Transaction transaction, sqlite::Transaction::begin_immediate(connection));
    TARVO_CHECK(connection.execute(
        "UPDATE recording_masters SET status=?1, progress=1, encoding_path=?2, error_message=?5, "
        "updated_at_utc=?3, completed_at_utc=?3 WHERE id=?4",
        master_status::kCompleted, route, now, build_id, note));
    TARVO_CHECK(connection.execute(
        "UPDATE recording_master_builds SET status = ?1, encoding_path = ?2, completed_at_utc = ?3 WHERE id = ?4",
        build_status::kCompleted, route, now, build_id));
    // Runs after both updates and deletes every other record whatever its status, including an
    // earlier completed or placed build.
    TARVO_CHECK(connection.execute("DELETE FROM recording_master_builds WHERE id != ?1", build_id));
    return transaction.commit();
}

Status record_failed_build(const std::filesystem::path& database_path, std::string_view build_id,
                           std::string_view error) {
    TARVO_TRY(sqlite::Connection connection, open_connection(database_path));
    TARVO_TRY(sqlite::Transaction transaction, sqlite::Transaction::begin_immediate(connection));
    // Progress returns to 0, the completion stamp is cleared, and the row's error text becomes
    // `error`.
    TARVO_CHECK(connection.execute(
        "UPDATE recording_masters SET status=?4, progress=0, error_message=?1, updated_at_utc=?2, "
        "completed_at_utc=NULL WHERE id=?3",
        error, now_utc_rfc3339(), build_id, master_status::kFailed));
    TARVO_CHECK(connection.execute("UPDATE recording_master_builds SET status = ?1 WHERE id = ?2",
                                   build_status::kFailed, build_id));
    TARVO_CHECK(connection.execute("DELETE FROM recording_master_builds WHERE id != ?1", build_id));
    return transaction.commit();
}

Status drop_unfinished_build(const std::filesystem::path& database_path, std::string_view build_id) {
    TARVO_TRY(sqlite::Connection connection, open_connection(database_path));
    // A record that is completed or failed is left in place, and an unknown id deletes nothing.
    TARVO_CHECK(connection.execute("DELETE FROM recording_master_builds WHERE id = ?1 AND status NOT IN (?2, ?3)",
                                   build_id, build_status::kCompleted, build_status::kFailed));
    return {};
}

Result<std::optional<FullRecordingBuild>> load_completed_build(const std::filesystem::path& database_path) {
    TARVO_TRY(sqlite::Connection connection, open_connection(database_path));
    // Newest is judged by comparing completed_at_utc as stored text.
    return first_build(connection, "WHERE status = ?1 ORDER BY completed_at_utc DESC LIMIT 1",
                       build_status::kCompleted);
}

Result<std::optional<FullRecordingBuild>> load_placed_build(const std::filesystem::path& database_path) {
    TARVO_TRY(sqlite::Connection connection, open_connection(database_path));
    // Judged by the creation stamp, since a build queued and then placed carries no completion
    // stamp.
    return first_build(connection, "WHERE status = ?1 ORDER BY created_at_utc DESC LIMIT 1", build_status::kPlaced);
}

Result<std::optional<FullRecordingBuild>> load_failed_build(const std::filesystem::path& database_path) {
    TARVO_TRY(sqlite::Connection connection, open_connection(database_path));
    return first_build(connection, "WHERE status = ?1 ORDER BY created_at_utc DESC LIMIT 1", build_status::kFailed);
}

Result<std::optional<FullRecordingBuild>> load_build(const std::filesystem::path& database_path,
                                                     std::string_view build_id) {
    TARVO_TRY(sqlite::Connection connection, open_connection(database_path));
    return first_build(connection, "WHERE id = ?1", build_id);
}

Result<std::vector<BuildSource>> list_build_sources(const std::filesystem::path& database_path,
                                                    std::string_view build_id) {
    TARVO_TRY(sqlite::Connection connection, open_connection(database_path));
    // There is no ORDER BY, so the sources come back in no promised order.
    return connection.query_all(
        "SELECT segment_id, file_size_bytes FROM recording_master_sources WHERE build_id = ?1",
        [](const sqlite::Statement& statement) -> Result<BuildSource> {
            sqlite::Row row(statement);
            BuildSource source;
            source.segment_id = row.text(0);
            source.file_size_bytes = row.integer(1);
            TARVO_CHECK(row.status());
            return source;
        },
        build_id);
}

Status record_settled_build(const std::filesystem::path& database_path, const FullRecordingBuild& build,
                            bool completed, const std::optional<std::string>& error) {
    const std::string now = now_utc_rfc3339();
    // For example, completed false gives status failed, progress 0.0 and a null completion stamp
    // in both the row and the record. True gives completed, 1.0 and now in both.
    const std::string_view status = completed ? build_status::kCompleted : build_status::kFailed;
    std::optional<std::string> completed_at;
    if (completed) completed_at = now;
    const std::optional<std::string>& message = error;
    TARVO_TRY(sqlite::Connection connection, open_connection(database_path));
    TARVO_TRY(sqlite::Transaction transaction, sqlite::Transaction::begin_immediate(connection));
    // The row is matched by project_id, not id, so it is re-pointed to this build even when it
    // names another.
    TARVO_CHECK(connection.execute(
        "UPDATE recording_masters SET id=?1, output_path=?2, status=?3, progress=?4, encoding_path=?5, "
        "source_duration_ms=?6, source_segment_count=?7, error_message=?8, updated_at_utc=?9, "
        "completed_at_utc=?10 WHERE project_id=?11",
        build.id, build.output_path, status, completed ? 1.0 : 0.0, build.encoding_path, build.source_duration_ms,
        build.source_segment_count, message, now, completed_at, build.project_id));
    TARVO_CHECK(connection.execute(
        "UPDATE recording_master_builds SET status = ?1, completed_at_utc = ?2 WHERE id = ?3", status, completed_at,
        build.id));
    TARVO_CHECK(connection.execute("DELETE FROM recording_master_builds WHERE id != ?1", build.id));
    return transaction.commit();
}

Result<FullRecordingContents> load_full_recording_contents(const std::filesystem::path& database_path,
                                                           const std::optional<MasterRecording>& row) {
    FullRecordingContents contents;
    // A missing row, or one that is not completed, returns default contents without opening the
    // database.
    if (!row || row->status != master_status::kCompleted) return contents;
    TARVO_TRY(sqlite::Connection connection, open_connection(database_path));
    TARVO_TRY(std::optional<FullRecordingBuild> build, first_build(connection, "WHERE id = ?1", row->id));
    // A build that is missing, not completed, or has unrecorded sources also leaves the segment
    // ids unset.
    if (!build || build->status != build_status::kCompleted || !build->sources_listed) return contents;
    TARVO_TRY(std::vector<std::string> ids,
              connection.query_all("SELECT segment_id FROM recording_master_sources WHERE build_id = ?1",
                                   [](const sqlite::Statement& statement) -> Result<std::string> {
                                       sqlite::Row fields(statement);
                                       std::string id = fields.text(0);
                                       TARVO_CHECK(fields.status());
                                       return id;
                                   },
                                   build->id));
    // The segment ids are set only on this path, and they are set even when no ids came back.
    contents.segment_ids.emplace(std::make_move_iterator(ids.begin()), std::make_move_iterator(ids.end()));
    return contents;
}

Status return_row_to_build(const std::filesystem::path& database_path, const FullRecordingBuild& build) {
    TARVO_TRY(sqlite::Connection connection, open_connection(database_path));
    // The row is matched by project_id. completed_at_utc comes from the build's own stamp while
    // updated_at_utc is now. No build record is touched.
    TARVO_CHECK(connection.execute(
        "UPDATE recording_masters SET id=?1, output_path=?2, status=?9, progress=1, encoding_path=?3, "
        "source_duration_ms=?4, source_segment_count=?5, error_message=NULL, updated_at_utc=?6, "
        "completed_at_utc=?7 WHERE project_id=?8",
        build.id, build.output_path, build.encoding_path, build.source_duration_ms, build.source_segment_count,
        now_utc_rfc3339(), build.completed_at_utc, build.project_id, master_status::kCompleted));
    return {};
}

}  // namespace tarvo
