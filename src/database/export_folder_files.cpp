/*
 * Stores, per file name in an export folder, the identity of a file (device, inode, size,
 * modification time, fingerprint) in "project.db", and reads it back as a map of all names or as
 * one record. A file still being written is stored with size, time and fingerprint left NULL, and
 * map_record turns a NULL size or time back into still_written. The connection overload writes on
 * a connection the caller already holds; the path overloads open their own for each call.
 */
#include "database/export_folder_files.hpp"

#include "database/connection.hpp"

namespace tarvo {

namespace {

// The trailing space lets a WHERE clause be appended directly, as load_export_folder_file does.
constexpr std::string_view kColumns = "SELECT file_name, device, inode, size_bytes, modified_ns, fingerprint FROM export_folder_files ";

Result<std::pair<std::string, RecordedExportFile>> map_record(const sqlite::Statement& statement) {
    sqlite::Row row(statement);
    std::pair<std::string, RecordedExportFile> record;
    record.first = row.text(0);
    record.second.file.device = row.integer(1);
    record.second.file.inode = row.integer(2);
    const std::optional<std::int64_t> size = row.optional_integer(3);
    const std::optional<std::int64_t> modified = row.optional_integer(4);
    // Either value missing is enough: a row with size 120 and a NULL time reads as still written,
    // with size 0.
    record.second.still_written = !size || !modified;
    record.second.file.size_bytes = size.value_or(0);
    record.second.file.modified_ns = modified.value_or(0);
    record.second.file.fingerprint = row.optional_text(5);
    TARVO_CHECK(row.status());
    return record;
}

}  // namespace

Status record_export_folder_file(sqlite::Connection& connection, std::string_view file_name,
                                 const StoredFileIdentity& file, bool still_written) {
    std::optional<std::int64_t> size, modified;
    std::optional<std::string> fingerprint;
    // Only a finished file keeps its size, time and fingerprint; the NULLs left otherwise are what
    // map_record reads as still written.
    if (!still_written) {
        size = file.size_bytes;
        modified = file.modified_ns;
        fingerprint = file.fingerprint;
    }
    TARVO_CHECK(connection.execute(
        "INSERT OR REPLACE INTO export_folder_files (file_name, device, inode, size_bytes, modified_ns, fingerprint) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        file_name, file.device.value_or(0), file.inode.value_or(0), size, modified, fingerprint));
    return {};
}

Status record_export_folder_file(const std::filesystem::path& database_path, std::string_view file_name,
                                 const StoredFileIdentity& file, bool still_written) {
    TARVO_TRY(sqlite::Connection connection, open_connection(database_path));
    return record_export_folder_file(connection, file_name, file, still_written);
}

Status forget_export_folder_file(const std::filesystem::path& database_path, std::string_view file_name) {
    TARVO_TRY(sqlite::Connection connection, open_connection(database_path));
    TARVO_CHECK(connection.execute("DELETE FROM export_folder_files WHERE file_name = ?1", file_name));
    return {};
}

Result<std::map<std::string, RecordedExportFile>> list_export_folder_files(const std::filesystem::path& database_path) {
    TARVO_TRY(sqlite::Connection connection, open_connection(database_path));
    TARVO_TRY(auto records, connection.query_all(std::string(kColumns), map_record));
    // With duplicate names, the map keeps the first row read, since the range constructor skips
    // later equal keys.
    return std::map<std::string, RecordedExportFile>(std::make_move_iterator(records.begin()),
                                                     std::make_move_iterator(records.end()));
}

Result<std::optional<RecordedExportFile>> load_export_folder_file(const std::filesystem::path& database_path,
                                                                  std::string_view file_name) {
    TARVO_TRY(sqlite::Connection connection, open_connection(database_path));
    TARVO_TRY(auto records, connection.query_all(std::string(kColumns) + "WHERE file_name = ?1", map_record, file_name));
    // No row gives an empty optional, not an error. With several rows, the first one read is
    // returned.
    if (records.empty()) return std::optional<RecordedExportFile>();
    return std::optional<RecordedExportFile>(std::move(records.front().second));
}

}  // namespace tarvo
