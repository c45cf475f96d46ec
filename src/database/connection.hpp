// The one way to reach a project's "project.db". Each database operation takes its own
// connection, works and gives it back: no two operations ever share one at a time. While the
// project is held, a few connections given back are kept open for the next operations
// (database/idle_connections.hpp); otherwise a connection given back is closed.
#pragma once

#include "database/sqlite.hpp"
#include "model/app_error.hpp"

#include <filesystem>

namespace tarvo {

// Opens (creating when missing) the file read-write and turns on foreign keys and a
// 5000 ms busy timeout. The rollback journal persists between transactions ("project.db-journal"
// stays: zeroed on a disk, emptied on a share and open there); synchronous level and cache stay
// SQLite's defaults.
Result<sqlite::Connection> open_connection(const std::filesystem::path& database_path);

// Asks the disk about the files the next transaction on `database_path` looks at first: the
// database, its journal, and whether a WAL file is there. On a share the system keeps such
// answers for a moment (a second here, a few on NFS), so a transaction begun soon after finds
// them known instead of asking one after another. Changes nothing; for a blocking-pool thread,
// beside work that comes before the transaction (a recording's pass reading its playlist).
void look_ahead_at_database(const std::filesystem::path& database_path);

// How long a change the user made waits in all for the database while another connection
// writes. On a slow disk a recording's writes can keep it busy for longer than the usual
// 5000 ms, and the user's input must not be dropped for that: it waits its turn. It waits
// between tries on a timer (see project/user_edit_saving.hpp), holding no thread meanwhile.
inline constexpr int kUserEditBusyTimeoutMs = 10 * 60 * 1000;

// How long one try waits for a busy database before it gives the thread back.
inline constexpr int kQuickBusyWaitMs = 50;

// As open_connection, for an operation that writes what the user entered (markers, notes,
// clips): one try, which waits at most kQuickBusyWaitMs for a busy database.
Result<sqlite::Connection> open_connection_for_user_edit(const std::filesystem::path& database_path);

// While one lives, the connections this thread opens wait at most `ms` for a busy database
// instead of 5000 ms: for writes that are kept and tried again later, so that a database
// another program holds never keeps a runtime thread. Never hold one across a co_await.
class QuickBusyWait;

// While one lives, this thread's openings of `database_path` share one connection inside one
// read transaction: the reads of one answer see one state of the database, and the start of a
// transaction (SQLite looks for a journal a crash left behind: on a network share a few round
// trips) is paid once for all of them. Only around reads: a write by this thread meanwhile would
// wait for the transaction it holds itself. Never hold one across a co_await. Where no
// connection can be had, or one is lent already, the reads open their own as without it.
class ReadsTogether {
public:
    explicit ReadsTogether(const std::filesystem::path& database_path);
    ~ReadsTogether();
    ReadsTogether(const ReadsTogether&) = delete;
    ReadsTogether& operator=(const ReadsTogether&) = delete;

private:
    sqlite::Connection connection_;
};

// While one lives, this thread's openings of `database_path` share one connection inside one
// write transaction (BEGIN IMMEDIATE): the rows of several segments, and the reads that place
// them, cost one transaction and one commit. On a network share each commit is a few dozen
// round trips (the journal written page by page and synced). Nothing of it is saved before
// commit() succeeds; what commit() did not take is rolled back when it goes. Never hold one
// across a co_await. Where a connection is lent to this thread already, the writes are each
// their own as without it, and commit() has nothing to do.
class WritesTogether {
public:
    explicit WritesTogether(const std::filesystem::path& database_path);
    ~WritesTogether();
    WritesTogether(const WritesTogether&) = delete;
    WritesTogether& operator=(const WritesTogether&) = delete;

    // Why the transaction could not begin (the database busy, say); the writes must not go on.
    const Status& began() const { return began_; }
    Status commit();

private:
    sqlite::Connection connection_;
    Status began_;
};

// While one lives, a WritesTogether's commit on this thread waits up to `ms` for the readers
// that still hold the database (a snapshot's reads), however short this thread's busy wait is:
// its writes are made by then and hold the write lock, so only the end of reads already begun
// is awaited, where giving up would roll them back and make them again (on a far share, a few
// dozen round trips). Only where a thread may wait: never on a runtime thread.
class CommitWaitsForReaders {
public:
    explicit CommitWaitsForReaders(int ms);
    ~CommitWaitsForReaders();
    CommitWaitsForReaders(const CommitWaitsForReaders&) = delete;
    CommitWaitsForReaders& operator=(const CommitWaitsForReaders&) = delete;

private:
    int before_;
};

class QuickBusyWait {
public:
    explicit QuickBusyWait(int ms = kQuickBusyWaitMs);
    ~QuickBusyWait();
    QuickBusyWait(const QuickBusyWait&) = delete;
    QuickBusyWait& operator=(const QuickBusyWait&) = delete;

private:
    int before_;
};

}  // namespace tarvo
