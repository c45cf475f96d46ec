/*
 * Keeps a side table of segment files found damaged, keyed by segment id, with the size,
 * modification time and inode each had then. Listing opens the database and checks sqlite_master
 * before reading, so a database without the table yields an empty map and a read never creates it.
 * Remembering creates the table and writes every entry inside one immediate transaction, so the
 * table and its rows appear together in a single commit.
 */
#include "database/unreadable_segment_files.hpp"

#include "database/connection.hpp"

namespace tarvo {

namespace {

// The primary key allows one row per segment, and each row refers to its segment by id.
constexpr std::string_view kTable = R"sql(
CREATE TABLE IF NOT EXISTS unreadable_segment_files (
    segment_id TEXT PRIMARY KEY NOT NULL REFERENCES segments(id) ON DELETE CASCADE,
    file_size_bytes INTEGER NOT NULL,
    file_modified_ns INTEGER NOT NULL,
    file_inode INTEGER NOT NULL
);
)sql";

}  // namespace

Result<std::map<std::string, StoredFileIdentity>> list_unreadable_segment_files(
    const std::filesystem::path& database_path) {
    TARVO_TRY(sqlite::Connection connection, open_connection(database_path));
    std::map<std::string, StoredFileIdentity> files;
    TARVO_TRY(std::int64_t tables,
              connection.query_row(
                  "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'unreadable_segment_files'",
                  [](const sqlite::Statement& row) { return row.integer(0); }));
    // The table is only ever made by a write, so its absence means nothing has been remembered
    // yet.
    if (tables == 0) return files;
    auto map = [](const sqlite::Statement& statement) -> Result<std::pair<std::string, StoredFileIdentity>> {
        sqlite::Row row(statement);
        std::pair<std::string, StoredFileIdentity> file;
        file.first = row.text(0);
        file.second.size_bytes = row.integer(1);
        file.second.modified_ns = row.integer(2);
        file.second.inode = row.integer(3);
        // The status is checked once, after all four columns are read, so a failed column read
        // comes back as an error rather than as a half-filled identity.
        TARVO_CHECK(row.status());
        return file;
    };
    TARVO_TRY(auto rows, connection.query_all("SELECT segment_id, file_size_bytes, file_modified_ns, file_inode "
                                              "FROM unreadable_segment_files",
                                              map));
    // Segment ids are the table's primary key, so emplace never meets a duplicate here.
    for (auto& [id, file] : rows) files.emplace(std::move(id), std::move(file));
    return files;
}

Status remember_unreadable_segment_files(const std::filesystem::path& database_path,
                                         const std::vector<std::pair<std::string, StoredFileIdentity>>& files) {
    // An empty list opens no connection, so the table is not created for nothing.
    if (files.empty()) return ok_status();
    TARVO_TRY(sqlite::Connection connection, open_connection(database_path));
    TARVO_TRY(sqlite::Transaction transaction, sqlite::Transaction::begin_immediate(connection));
    TARVO_CHECK(connection.execute_batch(kTable));
    for (const auto& [segment_id, file] : files) {
        // INSERT OR REPLACE overwrites an earlier row for the same segment. The SELECT ... WHERE
        // EXISTS inserts nothing when the segment row is gone, which leaves such a segment out
        // without failing the batch. An absent inode is stored as 0.
        TARVO_CHECK(connection.execute(
            "INSERT OR REPLACE INTO unreadable_segment_files (segment_id, file_size_bytes, file_modified_ns, "
            "file_inode) SELECT ?1, ?2, ?3, ?4 WHERE EXISTS (SELECT 1 FROM segments WHERE id = ?1)",
            segment_id, file.size_bytes, file.modified_ns, file.inode.value_or(0)));
    }
    // Any failed step before this returns early, leaving the transaction uncommitted.
    return transaction.commit();
}

}  // namespace tarvo
