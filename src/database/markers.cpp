/*
 * Stores, changes, deletes and lists a project's markers in the database at the given path. Each
 * function opens its own connection and runs a single statement. Edits go through
 * open_connection_for_user_edit and the listing through open_connection. An update or delete that
 * touches no row is reported as not_found rather than as success.
 */
#include "database/markers.hpp"

#include "database/connection.hpp"
#include "database/not_found.hpp"

namespace tarvo {

Status insert_marker(const std::filesystem::path& database_path, const Marker& marker) {
    TARVO_TRY(sqlite::Connection connection, open_connection_for_user_edit(database_path));
    TARVO_CHECK(connection.execute(
        "INSERT INTO markers (id, project_id, timestamp_ms, marker_type, text, priority, created_at_utc, "
        "updated_at_utc) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        marker.id, marker.project_id, marker.timestamp_ms, marker.marker_type, marker.text, marker.priority,
        marker.created_at_utc, marker.updated_at_utc));
    return {};
}

Status update_marker_row(const std::filesystem::path& database_path, const Marker& marker) {
    TARVO_TRY(sqlite::Connection connection, open_connection_for_user_edit(database_path));
    // The match needs both id and project_id. A marker id that exists under another project
    // therefore changes nothing and is reported as not found, rather than being moved.
    TARVO_TRY(std::int64_t changed,
              connection.execute("UPDATE markers SET timestamp_ms = ?1, marker_type = ?2, text = ?3, priority = ?4, "
                                 "updated_at_utc = ?5 WHERE id = ?6 AND project_id = ?7",
                                 marker.timestamp_ms, marker.marker_type, marker.text, marker.priority,
                                 marker.updated_at_utc, marker.id, marker.project_id));
    if (changed == 0) return not_found("Marker");
    return {};
}

Status delete_marker_row(const std::filesystem::path& database_path, std::string_view project_id,
                         std::string_view marker_id) {
    TARVO_TRY(sqlite::Connection connection, open_connection_for_user_edit(database_path));
    // The statement succeeds whether or not a row matched, so only the returned count of changed
    // rows tells a missing marker from a deleted one.
    TARVO_TRY(std::int64_t changed,
              connection.execute("DELETE FROM markers WHERE id = ?1 AND project_id = ?2", marker_id, project_id));
    if (changed == 0) return not_found("Marker");
    return {};
}

Result<std::vector<Marker>> list_markers(const std::filesystem::path& database_path) {
    TARVO_TRY(sqlite::Connection connection, open_connection(database_path));
    return connection.query_all(
        "SELECT id, project_id, timestamp_ms, marker_type, text, priority, created_at_utc, updated_at_utc "
        "FROM markers ORDER BY timestamp_ms, rowid",
        [](const sqlite::Statement& statement) -> Result<Marker> {
            // Columns are read by position, so indices 0 to 7 must follow the SELECT list above.
            // row.status() is checked once after all the reads, so a failed read of any column
            // fails the whole listing.
            sqlite::Row row(statement);
            Marker marker;
            marker.id = row.text(0);
            marker.project_id = row.text(1);
            marker.timestamp_ms = row.integer(2);
            marker.marker_type = row.text(3);
            marker.text = row.text(4);
            marker.priority = row.integer(5);
            marker.created_at_utc = row.text(6);
            marker.updated_at_utc = row.text(7);
            TARVO_CHECK(row.status());
            return marker;
        });
}

}  // namespace tarvo
