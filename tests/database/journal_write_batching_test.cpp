// A rollback journal's writes gathered into a few: a commit on a share writes its journal in a
// few calls however many pages it changes, a journal of any length still reaches the file,
// and the journal still undoes a transaction, also one cut off by a crash after its pages
// reached the database file. A connection on a share keeps its journal open between its
// transactions, and that journal stays the one in the folder whoever else commits.
#include "database/connection.hpp"
#include "database/journal_write_batching.hpp"
#include "database/sqlite.hpp"
#include "database/support/temp_database.hpp"
#include "support/share_mount.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace tarvo {
namespace {

using testing::ShareMount;
using testing::TempFolder;

std::int64_t query_integer(sqlite::Connection& connection, const std::string& sql) {
    auto value = connection.query_row(sql, [](const sqlite::Statement& row) { return row.integer(0); });
    EXPECT_TRUE(value.ok()) << value.error().display();
    return value.ok() ? *value : -1;
}

std::string integrity(sqlite::Connection& connection) {
    auto text = connection.query_row("PRAGMA integrity_check", [](const sqlite::Statement& row) { return row.text(0); });
    return text.ok() ? *text : text.error().display();
}

// A table of `rows` rows of 200 bytes each, with an index: about a page for every 18 rows.
void fill(sqlite::Connection& connection, int rows) {
    ASSERT_TRUE(connection.execute_batch("CREATE TABLE t (x INTEGER, pad TEXT); CREATE INDEX t_x ON t (x)").ok());
    ASSERT_TRUE(connection.execute_batch("BEGIN").ok());
    for (int i = 0; i < rows; ++i) {
        ASSERT_TRUE(connection.execute("INSERT INTO t VALUES (?1, ?2)", i, std::string(200, 'a')).ok());
    }
    ASSERT_TRUE(connection.execute_batch("COMMIT").ok());
}

// The calls of `kind` on `file` in a share's trace.
int traced(const std::filesystem::path& trace, const std::string& kind, const std::string& file) {
    std::ifstream in(trace);
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        if (line.find(" " + kind + " /" + file + " ") != std::string::npos) ++count;
    }
    return count;
}

TEST(JournalWriteBatching, ACommitOnAShareWritesItsJournalInAFewCalls) {
    TempFolder server;
    TempFolder traces;
    const std::filesystem::path trace = traces.path() / "calls";
    ShareMount share(server.path(), {.trace = trace});
    if (!share.mounted()) GTEST_SKIP() << share.why();
    const std::filesystem::path db = share / "project.db";
    {
        auto connection = open_connection(db);
        ASSERT_TRUE(connection.ok()) << connection.error().display();
        fill(*connection, 400);
    }
    const int journal_writes_before = traced(trace, "write", "project.db-journal");
    const int syncs_before = traced(trace, "fsync", "project.db-journal") + traced(trace, "fsync", "project.db");
    {
        // Every row changes: a journal of some thirty pages, each once three writes.
        auto connection = open_connection(db);
        ASSERT_TRUE(connection.ok());
        ASSERT_TRUE(connection->execute_batch("UPDATE t SET pad = 'b' || substr(pad, 2)").ok());
    }
    const int journal_writes = traced(trace, "write", "project.db-journal") - journal_writes_before;
    const int syncs = traced(trace, "fsync", "project.db-journal") + traced(trace, "fsync", "project.db") - syncs_before;
    EXPECT_GE(journal_writes, 1);
    EXPECT_LE(journal_writes, 4) << "the journal's writes should reach the share gathered";
    // Every sync is still made: the journal before the database is written, and the database.
    EXPECT_GE(syncs, 3);

    auto check = open_connection(db);
    ASSERT_TRUE(check.ok());
    EXPECT_EQ(query_integer(*check, "SELECT count(*) FROM t WHERE pad LIKE 'b%'"), 400);
    EXPECT_EQ(integrity(*check), "ok");
}

// Each case changes every row with room for only a few pages in memory, so that changed pages
// reach the database file before the transaction ends and the journal must give them back.
TEST(JournalWriteBatching, TheJournalUndoesATransactionWhosePagesReachedTheFile) {
    for (const bool crash : {false, true}) {
        SCOPED_TRACE(crash ? "cut off by a crash" : "rolled back");
        TempFolder folder;
        TempFolder left;
        const std::filesystem::path db = folder.path() / "project.db";
        auto connection = open_connection(db);
        ASSERT_TRUE(connection.ok()) << connection.error().display();
        fill(*connection, 2000);
        const std::int64_t sum = query_integer(*connection, "SELECT sum(length(pad)) + sum(x) FROM t");

        ASSERT_TRUE(connection->execute_batch("PRAGMA cache_size = 5; BEGIN IMMEDIATE").ok());
        ASSERT_TRUE(connection->execute_batch("UPDATE t SET x = x + 1, pad = pad || 'zz'").ok());
        if (crash) {
            // What a crash now leaves on the disk: the files as they are, the journal hot.
            std::filesystem::copy_file(db, left.path() / "project.db");
            std::filesystem::copy_file(folder.path() / "project.db-journal", left.path() / "project.db-journal");
            auto reopened = open_connection(left.path() / "project.db");
            ASSERT_TRUE(reopened.ok()) << reopened.error().display();
            EXPECT_EQ(query_integer(*reopened, "SELECT sum(length(pad)) + sum(x) FROM t"), sum);
            EXPECT_EQ(integrity(*reopened), "ok");
            ASSERT_TRUE(connection->execute_batch("ROLLBACK").ok());
            continue;
        }
        ASSERT_TRUE(connection->execute_batch("ROLLBACK").ok());
        EXPECT_EQ(query_integer(*connection, "SELECT sum(length(pad)) + sum(x) FROM t"), sum);
        EXPECT_EQ(integrity(*connection), "ok");
    }
}

// A transaction that changes more pages than one write to the file may carry, all of them
// kept in memory until the commit: its journal reaches the file in pieces and the commit holds.
TEST(JournalWriteBatching, AJournalLongerThanOneWriteCommits) {
    TempFolder folder;
    const std::filesystem::path db = folder.path() / "project.db";
    auto connection = open_connection(db);
    ASSERT_TRUE(connection.ok()) << connection.error().display();
    fill(*connection, 20000);
    ASSERT_TRUE(connection->execute_batch("PRAGMA cache_size = -65536").ok());
    ASSERT_TRUE(connection->execute_batch("DELETE FROM t WHERE x % 10 != 0").ok());
    EXPECT_EQ(query_integer(*connection, "SELECT count(*) FROM t"), 2000);
    EXPECT_EQ(integrity(*connection), "ok");
}

TEST(JournalWriteBatching, AConnectionOnAShareOpensItsJournalOnce) {
    TempFolder server;
    TempFolder traces;
    const std::filesystem::path trace = traces.path() / "calls";
    ShareMount share(server.path(), {.trace = trace});
    if (!share.mounted()) GTEST_SKIP() << share.why();
    const std::filesystem::path db = share / "project.db";
    auto connection = open_connection(db);
    ASSERT_TRUE(connection.ok()) << connection.error().display();
    fill(*connection, 100);
    const auto opened = [&] {
        return traced(trace, "open", "project.db-journal") + traced(trace, "create", "project.db-journal");
    };
    const int opened_before = opened();
    const int closed_before = traced(trace, "release", "project.db-journal");
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(connection->execute("UPDATE t SET pad = ?1 WHERE x = ?2", std::string(200, 'c'), i).ok());
    }
    EXPECT_EQ(opened() - opened_before, 0) << "each commit opened the journal again";
    EXPECT_EQ(traced(trace, "release", "project.db-journal") - closed_before, 0);
    // Emptied by each commit: with bytes in it, the next transaction would read it first.
    EXPECT_EQ(std::filesystem::file_size(server.path() / "project.db-journal"), 0u);
    EXPECT_EQ(query_integer(*connection, "SELECT count(*) FROM t WHERE pad LIKE 'c%'"), 3);
}

// A connection that keeps its journal open, another that removes the journal after each commit
// (SQLite's own mode), then a transaction of the first cut off by a crash after its pages reached
// the database file: the journal in the folder gives them back. Had the second removed the file,
// the first would have journaled into a file that is no longer in the folder.
TEST(JournalWriteBatching, AJournalKeptOpenStaysInTheFolderWhenAnotherConnectionWouldRemoveIt) {
    TempFolder folder;
    TempFolder left;
    const std::filesystem::path db = folder.path() / "project.db";
    auto keeping = open_connection(db);
    ASSERT_TRUE(keeping.ok()) << keeping.error().display();
    ASSERT_TRUE(keep_journal_open(keeping->handle()));
    fill(*keeping, 2000);
    const std::int64_t sum = query_integer(*keeping, "SELECT sum(length(pad)) + sum(x) FROM t");

    auto removing = sqlite::Connection::open(db.string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(removing.ok()) << removing.error().display();
    ASSERT_TRUE(removing->execute_batch("PRAGMA journal_mode = DELETE; CREATE TABLE other (y INTEGER)").ok());

    ASSERT_TRUE(keeping->execute_batch("PRAGMA cache_size = 5; BEGIN IMMEDIATE").ok());
    ASSERT_TRUE(keeping->execute_batch("UPDATE t SET x = x + 1, pad = pad || 'zz'").ok());
    // What a crash now leaves on the disk: the files as they are.
    std::filesystem::copy_file(db, left.path() / "project.db");
    const std::filesystem::path journal = folder.path() / "project.db-journal";
    if (std::filesystem::exists(journal)) std::filesystem::copy_file(journal, left.path() / "project.db-journal");
    ASSERT_TRUE(keeping->execute_batch("ROLLBACK").ok());
    auto reopened = open_connection(left.path() / "project.db");
    ASSERT_TRUE(reopened.ok()) << reopened.error().display();
    EXPECT_EQ(query_integer(*reopened, "SELECT sum(length(pad)) + sum(x) FROM t"), sum);
    EXPECT_EQ(integrity(*reopened), "ok");
}

}  // namespace
}  // namespace tarvo
