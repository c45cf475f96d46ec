#include "database/connection.hpp"

#include "database/idle_connections.hpp"

#include <sqlite3.h>

#include <algorithm>

namespace tarvo {

namespace {
constexpr int kBusyTimeoutMs = 5000;
thread_local int busy_timeout_ms = kBusyTimeoutMs;
}  // namespace

QuickBusyWait::QuickBusyWait(int ms) : before_(busy_timeout_ms) { busy_timeout_ms = std::min(ms, before_); }

QuickBusyWait::~QuickBusyWait() { busy_timeout_ms = before_; }

Result<sqlite::Connection> open_connection(const std::filesystem::path& database_path) {
    // No-mutex: a connection is used by one operation at a time, so SQLite's own mutex is dead
    // weight (a kept one moves between threads, never shared).
    constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    static_assert(kFlags == 0x8046);
    const std::string path = database_path.string();
    TARVO_TRY(sqlite::Connection connection, sqlite::Connection::open(path, kFlags));
    // A kept connection (see database/idle_connections.hpp) was set up when it was opened.
    if (is_kept_connection(connection.handle())) {
        sqlite3_busy_timeout(connection.handle(), busy_timeout_ms);
        return connection;
    }
    // A failed set-up closes the connection as it goes out of scope.
    TARVO_CHECK(connection.execute_batch("PRAGMA foreign_keys = ON;"));
    sqlite3_busy_timeout(connection.handle(), busy_timeout_ms);
    // The rollback journal is kept between transactions (its header zeroed) instead of being
    // made and deleted by each one. The file stays what it is for every reader, but a commit no
    // longer makes and removes a file: on a disk that writes synchronously that was most of what
    // a segment's row cost (450 KiB and 72 device writes against 137 KiB and 53). A file another
    // program put in WAL mode is left so; nothing here may fail the opening.
    auto mode = connection.query_row("PRAGMA journal_mode", [](const sqlite::Statement& row) { return row.text(0); });
    if (mode.ok() && *mode == "delete") (void)connection.execute_batch("PRAGMA journal_mode = PERSIST");
    offer_connection_for_keeping(connection.handle(), path);
    return connection;
}

ReadsTogether::ReadsTogether(const std::filesystem::path& database_path) {
    if (connection_lent_to_thread()) return;
    Result<sqlite::Connection> opened = open_connection(database_path);
    if (!opened.ok() || !opened->execute_batch("BEGIN").ok()) return;
    connection_ = std::move(opened).value();
    lend_connection_to_thread(connection_.handle(), database_path.string());
}

ReadsTogether::~ReadsTogether() {
    if (connection_.handle() == nullptr) return;
    end_lending_to_thread();
    // A failed read may have ended the transaction already.
    if (connection_.in_transaction()) (void)connection_.execute_batch("COMMIT");
}

Result<sqlite::Connection> open_connection_for_user_edit(const std::filesystem::path& database_path) {
    TARVO_TRY(sqlite::Connection connection, open_connection(database_path));
    sqlite3_busy_timeout(connection.handle(), std::min(busy_timeout_ms, kQuickBusyWaitMs));
    return connection;
}

}  // namespace tarvo
