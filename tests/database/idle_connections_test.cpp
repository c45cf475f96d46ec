// Connections kept open between operations while a project is held: one operation at a time
// per connection, the file at the path always the one written, nothing kept once let go.
// A connection is told apart by a temporary table of its own, which no other connection sees.
#include "database/clips.hpp"
#include "database/connection.hpp"
#include "database/idle_connections.hpp"
#include "database/migrations.hpp"
#include "database/sqlite.hpp"
#include "database/support/temp_database.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace tarvo {
namespace {

using testing::TempFolder;

void make_table(const std::filesystem::path& db, int rows) {
    auto connection = open_connection(db);
    ASSERT_TRUE(connection.ok());
    ASSERT_TRUE(connection->execute_batch("CREATE TABLE IF NOT EXISTS t (x INTEGER)").ok());
    for (int i = 0; i < rows; ++i) ASSERT_TRUE(connection->execute("INSERT INTO t VALUES (?1)", i).ok());
}

std::int64_t count_rows(sqlite::Connection& connection) {
    auto count =
        connection.query_row("SELECT count(*) FROM t", [](const sqlite::Statement& row) { return row.integer(0); });
    EXPECT_TRUE(count.ok()) << count.error().display();
    return count.ok() ? *count : -1;
}

// Names the connection with a temporary table; the name it had before, empty for a new one.
std::string name_connection(sqlite::Connection& connection, const std::string& name) {
    auto had = connection.query_row("SELECT name FROM temp.sqlite_master WHERE type = 'table'",
                                    [](const sqlite::Statement& row) { return row.text(0); });
    EXPECT_TRUE(connection.execute_batch("CREATE TEMP TABLE IF NOT EXISTS " + name + " (x)").ok());
    return had.ok() ? *had : std::string();
}

TEST(IdleConnections, KeptWhileHeldAndNeverShared) {
    TempFolder folder;
    const auto db = folder.path() / "project.db";
    make_table(db, 1);
    {
        // Not held: each operation opens its own.
        auto connection = open_connection(db);
        ASSERT_TRUE(connection.ok());
        EXPECT_EQ(name_connection(*connection, "never_kept"), "");
    }
    {
        auto connection = open_connection(db);
        EXPECT_EQ(name_connection(*connection, "second"), "");
    }

    keep_idle_connections(db);
    {
        auto connection = open_connection(db);
        EXPECT_EQ(name_connection(*connection, "kept"), "");
    }
    {
        // The next operation takes the kept one; another at the same time gets its own.
        auto again = open_connection(db);
        auto beside = open_connection(db);
        ASSERT_TRUE(again.ok() && beside.ok());
        EXPECT_EQ(name_connection(*again, "kept"), "kept");
        EXPECT_EQ(name_connection(*beside, "beside"), "");
    }
    {
        // A transaction left open is never handed on: it is rolled back and closed.
        auto connection = open_connection(db);
        ASSERT_TRUE(connection.ok());
        ASSERT_TRUE(connection->execute_batch("BEGIN IMMEDIATE; INSERT INTO t VALUES (7)").ok());
    }
    {
        auto connection = open_connection(db);
        EXPECT_EQ(count_rows(*connection), 1);
    }
    drop_idle_connections(db);
    {
        auto connection = open_connection(db);
        EXPECT_EQ(name_connection(*connection, "after"), "");
    }
}

TEST(IdleConnections, AFileReplacedOrGivenOtherPermissionsIsOpenedAfresh) {
    TempFolder folder;
    const auto db = folder.path() / "project.db";
    const auto restored = folder.path() / "restored.db";
    make_table(db, 1);
    make_table(restored, 5);
    keep_idle_connections(db);
    {
        auto connection = open_connection(db);
        EXPECT_EQ(count_rows(*connection), 1);
        name_connection(*connection, "kept");
    }
    // A backup restored over the file: a kept connection would still read the old one.
    std::filesystem::rename(restored, db);
    {
        auto connection = open_connection(db);
        EXPECT_EQ(name_connection(*connection, "fresh"), "");
        EXPECT_EQ(count_rows(*connection), 5);
    }
    // Other permissions: opened afresh, so that a file made read-only refuses writes as it would.
    ::chmod(db.c_str(), 0444);
    {
        auto connection = open_connection(db);
        EXPECT_EQ(name_connection(*connection, "read_only"), "");
    }
    ::chmod(db.c_str(), 0644);
    drop_idle_connections(db);
}

TEST(IdleConnections, ReadsTogetherShareOneConnectionInOneReadTransaction) {
    TempFolder folder;
    const auto db = folder.path() / "project.db";
    ASSERT_TRUE(migrate(db).ok());
    make_table(db, 2);
    keep_idle_connections(db);
    {
        const ReadsTogether together(db);
        {
            auto first = open_connection(db);
            ASSERT_TRUE(first.ok());
            EXPECT_TRUE(first->in_transaction());
            EXPECT_EQ(name_connection(*first, "together"), "");
            EXPECT_EQ(count_rows(*first), 2);
            // An opening while it is in use gets a connection of its own.
            auto beside = open_connection(db);
            ASSERT_TRUE(beside.ok());
            EXPECT_FALSE(beside->in_transaction());
            EXPECT_EQ(name_connection(*beside, "beside"), "");
        }
        {
            auto second = open_connection(db);
            EXPECT_EQ(name_connection(*second, "together"), "together");
        }
        // A read that opens a transaction of its own reads in the one it finds.
        auto clips = list_clips(db);
        EXPECT_TRUE(clips.ok()) << clips.error().display();
    }
    {
        // Ended at rest, and kept for the next operation.
        auto after = open_connection(db);
        EXPECT_FALSE(after->in_transaction());
        EXPECT_EQ(name_connection(*after, "together"), "together");
    }
    {
        // The clips' own read transaction ends with them: their connection is kept too.
        auto clips = list_clips(db);
        ASSERT_TRUE(clips.ok());
        auto next = open_connection(db);
        EXPECT_EQ(name_connection(*next, "together"), "together");
    }
    drop_idle_connections(db);
}

// The writes of one step: another connection sees none of them before the commit and all of
// them after it; a step that does not commit leaves nothing; one that cannot take the write lock
// says so before anything is written.
TEST(IdleConnections, WritesTogetherSaveAllAtTheCommitOrNothing) {
    TempFolder folder;
    const auto db = folder.path() / "project.db";
    ASSERT_TRUE(migrate(db).ok());
    make_table(db, 1);
    keep_idle_connections(db);
    auto other = sqlite::Connection::open(db.string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(other.ok());
    {
        WritesTogether together(db);
        ASSERT_TRUE(together.began().ok()) << together.began().error().display();
        for (int i = 0; i < 3; ++i) {
            auto connection = open_connection(db);
            ASSERT_TRUE(connection.ok());
            EXPECT_TRUE(connection->in_transaction());
            ASSERT_TRUE(connection->execute("INSERT INTO t VALUES (?1)", 10 + i).ok());
        }
        EXPECT_EQ(count_rows(*other), 1);
        ASSERT_TRUE(together.commit().ok());
    }
    EXPECT_EQ(count_rows(*other), 4);
    {
        WritesTogether together(db);
        ASSERT_TRUE(together.began().ok());
        auto connection = open_connection(db);
        ASSERT_TRUE(connection->execute("INSERT INTO t VALUES (99)").ok());
    }
    EXPECT_EQ(count_rows(*other), 4);
    {
        // Its connection goes back at rest and is kept.
        auto after = open_connection(db);
        EXPECT_FALSE(after->in_transaction());
    }
    ASSERT_TRUE(other->execute_batch("BEGIN IMMEDIATE").ok());
    {
        const QuickBusyWait quick;
        WritesTogether together(db);
        ASSERT_FALSE(together.began().ok());
        EXPECT_TRUE(is_busy_database(together.began().error())) << together.began().error().display();
        EXPECT_FALSE(together.commit().ok());
    }
    ASSERT_TRUE(other->execute_batch("ROLLBACK").ok());
    EXPECT_EQ(count_rows(*other), 4);
    drop_idle_connections(db);
}

// Writes take the connection that wrote last, whose pages are still the database's (any other
// reads again every page it needs: on a far share a round trip each); other openings take the
// last one given back, as before.
TEST(IdleConnections, WritesTakeTheConnectionThatWroteLast) {
    TempFolder folder;
    const auto db = folder.path() / "project.db";
    make_table(db, 1);
    keep_idle_connections(db);
    {
        auto writer = open_connection(db);
        ASSERT_TRUE(writer.ok());
        name_connection(*writer, "writer");
        ASSERT_TRUE(writer->execute("INSERT INTO t VALUES (2)").ok());
    }
    {
        // Two readers at once, given back after the writer: the last one is on top.
        std::optional<Result<sqlite::Connection>> first(open_connection(db));
        auto second = open_connection(db);
        ASSERT_TRUE(first->ok() && second.ok());
        EXPECT_EQ(name_connection(**first, "reader_a"), "writer");
        EXPECT_EQ(name_connection(*second, "reader_b"), "");
        EXPECT_EQ(count_rows(**first), 2);
        EXPECT_EQ(count_rows(*second), 2);
        first.reset();
    }
    {
        WritesTogether together(db);
        ASSERT_TRUE(together.began().ok());
        auto connection = open_connection(db);
        ASSERT_TRUE(connection.ok());
        EXPECT_EQ(name_connection(*connection, "writer"), "writer");
        ASSERT_TRUE(connection->execute("INSERT INTO t VALUES (3)").ok());
        ASSERT_TRUE(together.commit().ok());
    }
    {
        // A read takes the last one given back: the writer, just now.
        auto reader = open_connection(db);
        ASSERT_TRUE(reader.ok());
        EXPECT_EQ(name_connection(*reader, "writer"), "writer");
        EXPECT_EQ(count_rows(*reader), 3);
    }
    drop_idle_connections(db);
}

// A reader that holds the database when the writes commit (a snapshot's reads): with a quick
// busy wait the commit gives up and the writes are lost to a rollback; where the commit waits
// for readers, it is saved as soon as the reader ends.
TEST(IdleConnections, ACommitWaitsForTheReadersItIsToldTo) {
    for (const bool waits_for_readers : {false, true}) {
        SCOPED_TRACE(waits_for_readers ? "waits for readers" : "quick");
        TempFolder folder;
        const auto db = folder.path() / "project.db";
        ASSERT_TRUE(migrate(db).ok());
        make_table(db, 1);
        keep_idle_connections(db);
        auto reader = sqlite::Connection::open(db.string(), SQLITE_OPEN_READWRITE);
        ASSERT_TRUE(reader.ok());
        ASSERT_TRUE(reader->execute_batch("BEGIN").ok());
        EXPECT_EQ(count_rows(*reader), 1);  // holds its read lock from here
        // The reader ends while a waiting commit waits; a quick one has given up long before.
        std::optional<std::thread> ends_reading;
        if (waits_for_readers) {
            ends_reading.emplace([&reader] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                (void)reader->execute_batch("COMMIT");
            });
        }
        Status committed = ok_status();
        {
            const QuickBusyWait quick;
            std::optional<CommitWaitsForReaders> waits;
            if (waits_for_readers) waits.emplace(60'000);
            WritesTogether together(db);
            ASSERT_TRUE(together.began().ok()) << together.began().error().display();
            auto connection = open_connection(db);
            ASSERT_TRUE(connection->execute("INSERT INTO t VALUES (7)").ok());
            committed = together.commit();
        }
        if (ends_reading) {
            ends_reading->join();
            EXPECT_TRUE(committed.ok()) << committed.error().display();
            EXPECT_EQ(count_rows(*reader), 2);
        } else {
            ASSERT_FALSE(committed.ok());
            EXPECT_TRUE(is_busy_database(committed.error())) << committed.error().display();
            ASSERT_TRUE(reader->execute_batch("COMMIT").ok());
            EXPECT_EQ(count_rows(*reader), 1);
        }
        drop_idle_connections(db);
    }
}

// An operation that makes its writes one transaction of its own joins the step's: they are saved
// with the step's commit, undone with the step, and undone alone when the operation gives up.
TEST(IdleConnections, AnOperationsOwnTransactionJoinsTheStepsWrites) {
    TempFolder folder;
    const auto db = folder.path() / "project.db";
    ASSERT_TRUE(migrate(db).ok());
    make_table(db, 1);
    keep_idle_connections(db);
    auto other = sqlite::Connection::open(db.string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(other.ok());
    const auto insert_in_own_transaction = [&db](int value, bool commit) {
        auto connection = open_connection(db);
        ASSERT_TRUE(connection.ok());
        auto transaction = sqlite::Transaction::begin_immediate(*connection);
        ASSERT_TRUE(transaction.ok()) << transaction.error().display();
        ASSERT_TRUE(connection->execute("INSERT INTO t VALUES (?1)", value).ok());
        if (commit) ASSERT_TRUE(transaction->commit().ok());
    };
    {
        WritesTogether together(db);
        ASSERT_TRUE(together.began().ok());
        insert_in_own_transaction(10, true);
        insert_in_own_transaction(11, false);
        insert_in_own_transaction(12, true);
        EXPECT_EQ(count_rows(*other), 1);
        ASSERT_TRUE(together.commit().ok());
    }
    EXPECT_EQ(count_rows(*other), 3);
    {
        WritesTogether together(db);
        ASSERT_TRUE(together.began().ok());
        insert_in_own_transaction(13, true);
    }
    EXPECT_EQ(count_rows(*other), 3);
    {
        // Inside a read transaction an operation's writes still fail as they always did.
        const ReadsTogether reading(db);
        auto connection = open_connection(db);
        ASSERT_TRUE(connection.ok());
        EXPECT_FALSE(sqlite::Transaction::begin_immediate(*connection).ok());
    }
    drop_idle_connections(db);
}

}  // namespace
}  // namespace tarvo
