#include "database/connection.hpp"
#include "database/sqlite.hpp"
#include "database/support/temp_database.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

namespace tarvo {
namespace {

using testing::TempFolder;

class SqliteLayer : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = open_connection(db_path());
        ASSERT_TRUE(opened.ok()) << opened.error().display();
        // Moving the result out hands the open connection to the fixture for the whole test.
        connection_ = std::move(opened).value();
        ASSERT_TRUE(connection_
                        .execute_batch("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, amount INTEGER, "
                                       "ratio REAL, note TEXT NOT NULL DEFAULT '')")
                        .ok());
    }

    std::filesystem::path db_path() const { return folder_.path() / "project.db"; }

    TempFolder folder_;
    sqlite::Connection connection_;
};

TEST_F(SqliteLayer, BoundValuesRoundTripAndTextIsNeverSql) {
    // The text mixes a quote, a statement separator and a comment marker; as a bound value it must
    // be stored verbatim.
    const std::string hostile = "x'); DROP TABLE t; --";
    auto changed = connection_.execute("INSERT INTO t (id, name, amount, ratio) VALUES (?1, ?2, ?3, ?4)",
                                       std::int64_t{1}, hostile, std::numeric_limits<std::int64_t>::min(), 0.25);
    ASSERT_TRUE(changed.ok()) << changed.error().display();
    EXPECT_EQ(*changed, 1);

    auto row = connection_.query_row(
        "SELECT name, amount, ratio FROM t WHERE id = ?1",
        [](const sqlite::Statement& s) -> Result<std::tuple<std::string, std::int64_t, double>> {
            // The Row reader keeps the first failed read, so all three columns are read and the
            // status is checked once afterwards.
            sqlite::Row r(s);
            auto values = std::make_tuple(r.text(0), r.integer(1), r.real(2));
            TARVO_CHECK(r.status());
            return values;
        },
        std::int64_t{1});
    ASSERT_TRUE(row.ok()) << row.error().display();
    EXPECT_EQ(std::get<0>(*row), hostile);
    EXPECT_EQ(std::get<1>(*row), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(std::get<2>(*row), 0.25);
    // The schema still lists only t, so the bound text never ran as SQL.
    EXPECT_EQ(testing::schema_names(db_path(), "table"), std::vector<std::string>{"t"});
}

TEST_F(SqliteLayer, EmptyTextIsBoundAsTextNeverAsNull) {
    // An empty view may carry no pointer at all; it is still the empty text.
    const std::string_view no_pointer;
    // A default std::string_view has a null data pointer and a size of zero.
    ASSERT_EQ(no_pointer.data(), nullptr);
    auto changed = connection_.execute("INSERT INTO t (id, name, note) VALUES (1, ?1, ?2)", no_pointer, no_pointer);
    ASSERT_TRUE(changed.ok()) << changed.error().display();
    auto stored = connection_.query_row("SELECT typeof(name) || ' ' || length(name) || ' ' || typeof(note) FROM t",
                                        [](const sqlite::Statement& s) { return s.text(0); });
    ASSERT_TRUE(stored.ok());
    // Both columns hold text of length zero; the NOT NULL note column would have rejected the
    // insert had the empty view been bound as NULL.
    EXPECT_EQ(*stored, "text 0 text");
}

TEST_F(SqliteLayer, ReadsAreStrictByType) {
    // The string literal cannot become an integer, so amount holds text, and name is NULL.
    ASSERT_TRUE(connection_.execute("INSERT INTO t (id, name, amount, ratio) VALUES (1, NULL, 'twelve', 3)").ok());
    auto statement = connection_.prepare("SELECT name, amount, ratio, id FROM t");
    ASSERT_TRUE(statement.ok());
    ASSERT_TRUE(*statement->step());

    // NULL where a value is required, text where an integer is required.
    auto name = statement->text(0);
    ASSERT_FALSE(name.ok());
    EXPECT_EQ(name.error().kind(), ErrorKind::Database);
    // The message names the stored type, the zero-based index and the column name.
    EXPECT_EQ(name.error().display(), "Database error: Invalid column type Null at index: 0, name: name");
    auto amount = statement->integer(1);
    ASSERT_FALSE(amount.ok());
    // detail() is the message without the "Database error: " prefix that display() adds.
    EXPECT_EQ(amount.error().detail(), "Invalid column type Text at index: 1, name: amount");
    // An integer is not text either.
    EXPECT_FALSE(statement->text(3).ok());

    // Optional text takes NULL; a real takes an INTEGER value.
    auto optional_name = statement->optional_text(0);
    ASSERT_TRUE(optional_name.ok());
    EXPECT_FALSE(optional_name->has_value());
    auto ratio = statement->real(2);
    ASSERT_TRUE(ratio.ok());
    EXPECT_EQ(*ratio, 3.0);
    // Index 9 lies past the four selected columns, so the read fails rather than returning a
    // default.
    EXPECT_FALSE(statement->text(9).ok());

    // The row reader keeps the first failure.
    sqlite::Row row(*statement);
    (void)row.integer(3);
    (void)row.text(0);
    (void)row.integer(1);
    ASSERT_FALSE(row.status().ok());
    EXPECT_EQ(row.status().error().detail(), "Invalid column type Null at index: 0, name: name");
}

TEST_F(SqliteLayer, NotANumberIsBoundAsNull) {
    // NaN is bound as NULL, so typeof reports null and a NOT NULL column rejects it.
    auto changed = connection_.execute("INSERT INTO t (id, ratio) VALUES (1, ?1)", std::nan(""));
    ASSERT_TRUE(changed.ok());
    auto type = connection_.query_row("SELECT typeof(ratio) FROM t",
                                      [](const sqlite::Statement& s) { return s.text(0); });
    ASSERT_TRUE(type.ok());
    EXPECT_EQ(*type, "null");
    auto refused = connection_.execute("INSERT INTO t (id, note) VALUES (2, ?1)", std::nan(""));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().detail(), "NOT NULL constraint failed: t.note");
}

TEST_F(SqliteLayer, EngineErrorsCarryTheEngineMessage) {
    auto bad = connection_.prepare("SELEC 1");
    ASSERT_FALSE(bad.ok());
    // The parser's own message is passed through behind the prefix.
    EXPECT_EQ(bad.error().display(), "Database error: near \"SELEC\": syntax error");

    // A query_row that finds no row is an error, not an empty value.
    auto no_rows = connection_.query_row("SELECT id FROM t", [](const sqlite::Statement& s) { return s.integer(0); });
    ASSERT_FALSE(no_rows.ok());
    EXPECT_EQ(no_rows.error().display(), "Database error: Query returned no rows");

    // Without a handle there is no message of the engine's own: code and description.
    EXPECT_EQ(sqlite::engine_error(nullptr, 14).detail(), "Error code 14: unable to open database file");
}

TEST_F(SqliteLayer, BatchStopsAtTheFirstFailure) {
    auto status = connection_.execute_batch(
        "INSERT INTO t (id) VALUES (1); INSERT INTO t (id) VALUES (1); INSERT INTO t (id) VALUES (3);");
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().detail(), "UNIQUE constraint failed: t.id");
    auto count = connection_.query_row("SELECT COUNT(*) FROM t", [](const sqlite::Statement& s) { return s.integer(0); });
    // One row remains, so the batch is not wrapped in a transaction that would undo the first
    // insert.
    EXPECT_EQ(*count, 1);
}

TEST_F(SqliteLayer, TransactionCommitsOrRollsBack) {
    {
        // Leaving the scope without commit rolls back, so row 1 disappears and the connection
        // leaves the transaction.
        auto transaction = sqlite::Transaction::begin_immediate(connection_);
        ASSERT_TRUE(transaction.ok());
        ASSERT_TRUE(connection_.execute("INSERT INTO t (id) VALUES (1)").ok());
        // Dropped without commit.
    }
    EXPECT_FALSE(connection_.in_transaction());
    {
        auto transaction = sqlite::Transaction::begin_immediate(connection_);
        ASSERT_TRUE(transaction.ok());
        ASSERT_TRUE(connection_.execute("INSERT INTO t (id) VALUES (2)").ok());
        ASSERT_TRUE(transaction->commit().ok());
    }
    auto ids = connection_.query_row("SELECT group_concat(id) FROM t", [](const sqlite::Statement& s) { return s.text(0); });
    // Only id 2 survives, because the first block's row was rolled back.
    EXPECT_EQ(*ids, "2");
}

TEST(OpenConnection, TurnsOnForeignKeysAndBusyTimeout) {
    TempFolder folder;
    auto connection = open_connection(folder.path() / "project.db");
    ASSERT_TRUE(connection.ok());
    auto read = [&](const char* pragma) {
        return *connection->query_row(pragma, [](const sqlite::Statement& s) { return s.integer(0); });
    };
    EXPECT_EQ(read("PRAGMA foreign_keys"), 1);
    // The busy timeout is in milliseconds; it is how long a write waits while another connection
    // holds the lock.
    EXPECT_EQ(read("PRAGMA busy_timeout"), 5000);
    EXPECT_EQ(read("PRAGMA user_version"), 0);
    // A commit leaves its journal in place for the next one instead of making and deleting it.
    auto mode = connection->query_row("PRAGMA journal_mode", [](const sqlite::Statement& s) { return s.text(0); });
    EXPECT_EQ(*mode, "persist");
    // Opening creates the file before any statement writes to it.
    EXPECT_TRUE(std::filesystem::exists(folder.path() / "project.db"));
}

// A file the engine cannot open in a folder that is there (here a folder of that name) is the
// engine's error; a database whose folder is gone is on a disk that can no longer be reached.
TEST(OpenConnection, UnopenableFileIsADatabaseError) {
    TempFolder folder;
    // A directory sits at the database path, so the folder exists but the engine cannot open the
    // file and reports its plain message.
    std::filesystem::create_directory(folder.path() / "project.db");
    auto connection = open_connection(folder.path() / "project.db");
    ASSERT_FALSE(connection.ok());
    EXPECT_EQ(connection.error().display(), "Database error: unable to open database file");

    const std::filesystem::path gone = folder.path() / "missing-folder";
    // With the parent folder absent, the error is a storage failure of kind Unreachable whose path
    // is the folder, not the file.
    auto unreachable = open_connection(gone / "project.db");
    ASSERT_FALSE(unreachable.ok());
    ASSERT_TRUE(unreachable.error().is_storage()) << unreachable.error().display();
    EXPECT_EQ(unreachable.error().storage_failure()->problem, StorageProblem::Unreachable);
    EXPECT_EQ(unreachable.error().storage_failure()->path, gone.string());
}

TEST(OpenConnection, WaitsForAnotherWriterWithinTheBusyTimeout) {
    TempFolder folder;
    const auto path = folder.path() / "project.db";
    auto holder = open_connection(path);
    ASSERT_TRUE(holder.ok());
    ASSERT_TRUE(holder->execute_batch("CREATE TABLE t (id INTEGER)").ok());
    // The holder keeps the write lock through the immediate transaction until the thread commits
    // after 200 ms.
    auto held = sqlite::Transaction::begin_immediate(*holder);
    ASSERT_TRUE(held.ok());

    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ASSERT_TRUE(held->commit().ok());
    });
    auto writer = open_connection(path);
    ASSERT_TRUE(writer.ok());
    // The insert waits for the lock, which is freed well inside the 5000 ms busy timeout, so it
    // succeeds instead of reporting a busy database.
    auto changed = writer->execute("INSERT INTO t (id) VALUES (1)");
    // Joining before the assertion keeps the thread from outliving held and holder if the
    // assertion returns early.
    releaser.join();
    ASSERT_TRUE(changed.ok()) << changed.error().display();
}

}  // namespace
}  // namespace tarvo
