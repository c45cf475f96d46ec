#include "database/connection.hpp"

#include <sqlite3.h>

namespace tarvo {

Result<sqlite::Connection> open_connection(const std::filesystem::path& database_path) {
    // No-mutex: a connection is used by one thread only, so SQLite's own mutex is dead weight.
    constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    static_assert(kFlags == 0x8046);
    TARVO_TRY(sqlite::Connection connection, sqlite::Connection::open(database_path.string(), kFlags));
    // A failed set-up closes the connection as it goes out of scope.
    TARVO_CHECK(connection.execute_batch("PRAGMA foreign_keys = ON; PRAGMA busy_timeout = 5000;"));
    return connection;
}

Result<sqlite::Connection> open_connection_for_user_edit(const std::filesystem::path& database_path) {
    TARVO_TRY(sqlite::Connection connection, open_connection(database_path));
    sqlite3_busy_timeout(connection.handle(), kUserEditBusyTimeoutMs);
    return connection;
}

}  // namespace tarvo
