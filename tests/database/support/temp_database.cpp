/*
 * Test helpers that reach the database file directly. Each call opens a connection of its own, and
 * that connection goes out of scope when the call returns. Any failure becomes a
 * std::runtime_error carrying the library's message, which gtest records as a failure of the
 * running test. schema_names and column_names share one reader that collects the first column of
 * every row.
 */
#include "database/support/temp_database.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tarvo::testing {

sqlite::Connection raw_connection(const std::filesystem::path& database_path) {
    // With CREATE in the flags, a missing path gets a new empty database instead of failing to
    // open.
    auto connection = sqlite::Connection::open(database_path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!connection.ok()) throw std::runtime_error(connection.error().display());
    return std::move(connection).value();
}

void exec(const std::filesystem::path& database_path, const std::string& sql) {
    auto connection = raw_connection(database_path);
    auto status = connection.execute_batch(sql);
    // The failing SQL is added to the message so a broken setup script can be found.
    if (!status.ok()) throw std::runtime_error(status.error().display() + " in: " + sql);
}

std::int64_t user_version(const std::filesystem::path& database_path) {
    auto connection = raw_connection(database_path);
    auto version =
        connection.query_row("PRAGMA user_version", [](const sqlite::Statement& row) { return row.integer(0); });
    if (!version.ok()) throw std::runtime_error(version.error().display());
    return *version;
}

namespace {

// Binds the argument to ?1 only when it is non-empty, then steps until no row is left. Every row
// must read as text, or the call throws.
std::vector<std::string> first_column(const std::filesystem::path& database_path, const std::string& sql,
                                      const std::string& argument) {
    auto connection = raw_connection(database_path);
    auto statement = connection.prepare(sql);
    if (!statement.ok()) throw std::runtime_error(statement.error().display());
    if (!argument.empty() && !statement->bind(1, argument).ok()) throw std::runtime_error("bind failed");
    std::vector<std::string> names;
    for (;;) {
        auto has_row = statement->step();
        if (!has_row.ok()) throw std::runtime_error(has_row.error().display());
        if (!*has_row) break;
        auto name = statement->text(0);
        if (!name.ok()) throw std::runtime_error(name.error().display());
        names.push_back(*name);
    }
    return names;
}

}  // namespace

std::vector<std::string> schema_names(const std::filesystem::path& database_path, const std::string& type) {
    // The NOT LIKE filter leaves out SQLite's own internal objects, so only schema the migrations
    // made is listed.
    return first_column(database_path,
                        "SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%' ORDER BY name",
                        type);
}

std::vector<std::string> column_names(const std::filesystem::path& database_path, const std::string& table) {
    // Ordering by cid lists the columns in the order the table declares them.
    return first_column(database_path, "SELECT name FROM pragma_table_info(?1) ORDER BY cid", table);
}

std::string file_bytes(const std::filesystem::path& path) {
    // Binary mode keeps the bytes exactly as stored, with no newline translation.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace tarvo::testing
