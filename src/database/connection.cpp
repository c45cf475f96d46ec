#include "database/connection.hpp"

#include "database/idle_connections.hpp"
#include "database/journal_write_batching.hpp"

#include <linux/magic.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <cstdint>

namespace tarvo {

namespace {
constexpr int kBusyTimeoutMs = 5000;
thread_local int busy_timeout_ms = kBusyTimeoutMs;
// How long a commit of WritesTogether waits for readers; 0: as long as any other busy wait.
thread_local int commit_reader_wait_ms = 0;

// A file system whose every call is a message to a server (or to a program, for FUSE).
bool on_network_share(const std::filesystem::path& database_path) {
    struct statfs disk {};
    if (::statfs(database_path.parent_path().c_str(), &disk) != 0) return false;
    switch (static_cast<std::uint32_t>(disk.f_type)) {
        case NFS_SUPER_MAGIC:
        case SMB_SUPER_MAGIC:
        case CIFS_SUPER_MAGIC:
        case SMB2_SUPER_MAGIC:
        case FUSE_SUPER_MAGIC:
        case CEPH_SUPER_MAGIC:
        case V9FS_MAGIC:
        case AFS_SUPER_MAGIC:
        case AFS_FS_MAGIC:
        case CODA_SUPER_MAGIC:
        case NCP_SUPER_MAGIC:
            return true;
        default:
            return false;
    }
}
}  // namespace

QuickBusyWait::QuickBusyWait(int ms) : before_(busy_timeout_ms) { busy_timeout_ms = std::min(ms, before_); }

QuickBusyWait::~QuickBusyWait() { busy_timeout_ms = before_; }

CommitWaitsForReaders::CommitWaitsForReaders(int ms) : before_(commit_reader_wait_ms) { commit_reader_wait_ms = ms; }

CommitWaitsForReaders::~CommitWaitsForReaders() { commit_reader_wait_ms = before_; }

Result<sqlite::Connection> open_connection(const std::filesystem::path& database_path) {
    // No-mutex: a connection is used by one operation at a time, so SQLite's own mutex is dead
    // weight (a kept one moves between threads, never shared).
    constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    static_assert(kFlags == 0x8046);
    const std::string path = database_path.string();
    use_journal_write_batching();
    TARVO_TRY(sqlite::Connection connection, sqlite::Connection::open(path, kFlags));
    // A kept connection (see database/idle_connections.hpp) was set up when it was opened.
    if (is_kept_connection(connection.handle())) {
        sqlite3_busy_timeout(connection.handle(), busy_timeout_ms);
        return connection;
    }
    // A failed set-up closes the connection as it goes out of scope.
    TARVO_CHECK(connection.execute_batch("PRAGMA foreign_keys = ON;"));
    sqlite3_busy_timeout(connection.handle(), busy_timeout_ms);
    // The rollback journal is kept between transactions instead of being made and deleted by
    // each one. The file stays what it is for every reader, but a commit no longer makes and
    // removes a file: on a disk that writes synchronously that was most of what a segment's row
    // cost (450 KiB and 72 device writes against 137 KiB and 53). There it keeps its room (its
    // header zeroed): emptied, the disk wrote 882 kB a segment beside the media against 498.
    // On a network share it is emptied instead: a journal with bytes in it is opened and read
    // at the start of every transaction, to see whether a crash left it, a few round trips
    // each (260 calls a segment against 206); and it stays open between transactions
    // (journal_write_batching.hpp). A file another program put in WAL mode is left
    // so; nothing here may fail the opening.
    // The mode cannot be read or set while another connection commits (the database is locked
    // then): such a connection serves this operation in SQLite's own mode and is not kept, or
    // every later commit through it would make and delete the journal again.
    const auto mode_after = [&connection](std::string_view pragma) {
        return connection.query_row(pragma, [](const sqlite::Statement& row) { return row.text(0); });
    };
    auto mode = mode_after("PRAGMA journal_mode");
    if (mode.ok() && *mode == "delete") {
        const bool share = on_network_share(database_path);
        // Answers with the mode it leaves.
        mode = mode_after(share ? "PRAGMA journal_mode = TRUNCATE" : "PRAGMA journal_mode = PERSIST");
        if (share && mode.ok() && *mode == "truncate") (void)keep_journal_open(connection.handle());
    }
    if (mode.ok() && *mode != "delete") offer_connection_for_keeping(connection.handle(), path);
    return connection;
}

void look_ahead_at_database(const std::filesystem::path& database_path) {
    // The names SQLite asks about, in the order it asks.
    std::string name = database_path.string();
    const std::size_t plain = name.size();
    struct stat info {};
    for (const char* suffix : {"", "-journal", "-wal"}) {
        name.resize(plain);
        name += suffix;
        (void)::stat(name.c_str(), &info);
    }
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

WritesTogether::WritesTogether(const std::filesystem::path& database_path) {
    if (connection_lent_to_thread()) return;
    const OpeningToWrite to_write;
    Result<sqlite::Connection> opened = open_connection(database_path);
    if (!opened.ok()) {
        began_ = std::move(opened).error();
        return;
    }
    if (Status begun = opened->execute_batch("BEGIN IMMEDIATE"); !begun.ok()) {
        began_ = std::move(begun);
        return;
    }
    connection_ = std::move(opened).value();
    lend_connection_to_thread(connection_.handle(), database_path.string());
}

Status WritesTogether::commit() {
    if (!began_.ok()) return began_;
    if (connection_.handle() == nullptr) return ok_status();
    // A failure (a full disk, an I/O error) may have rolled the whole transaction back already.
    if (!connection_.in_transaction()) return AppError::database("the writes were rolled back");
    const bool awaits_readers = commit_reader_wait_ms > busy_timeout_ms;
    if (awaits_readers) sqlite3_busy_timeout(connection_.handle(), commit_reader_wait_ms);
    Status committed = connection_.execute_batch("COMMIT");
    if (awaits_readers) sqlite3_busy_timeout(connection_.handle(), busy_timeout_ms);
    return committed;
}

WritesTogether::~WritesTogether() {
    if (connection_.handle() == nullptr) return;
    end_lending_to_thread();
    if (connection_.in_transaction()) (void)connection_.execute_batch("ROLLBACK");
}

Result<sqlite::Connection> open_connection_for_user_edit(const std::filesystem::path& database_path) {
    TARVO_TRY(sqlite::Connection connection, open_connection(database_path));
    sqlite3_busy_timeout(connection.handle(), std::min(busy_timeout_ms, kQuickBusyWaitMs));
    return connection;
}

}  // namespace tarvo
