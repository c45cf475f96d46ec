// A thin RAII layer over the SQLite C API: a connection, a prepared statement,
// positional binding, stepping and strict typed column reads.
//
// Every value reaches SQL through a bound parameter; nothing here formats values
// into SQL text. Engine failures become AppError::database with the engine's own
// message (or "Error code {}: {}" when the engine has none to give).
#pragma once

#include "model/app_error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_value;

namespace tarvo::sqlite {

// The text of the database error for a query that had to yield a row and did not.
inline constexpr std::string_view kNoRowsMessage = "Query returned no rows";

// Marks a parameter bound as SQL NULL.
struct Null {};
inline constexpr Null null{};

// The error for a failed engine call on `db` that returned `rc`: the engine's message
// when it has one, else "Error code {extended code}: {description}".
AppError engine_error(sqlite3* db, int rc);

class Statement;

template <typename R>
struct ResultValue;
template <typename T>
struct ResultValue<Result<T>> {
    using type = T;
};

class Connection {
public:
    // Opens (and with SQLITE_OPEN_CREATE creates) the file; `path` is UTF-8 text.
    static Result<Connection> open(const std::string& path, int flags);

    Connection() = default;
    Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { close(); }

    // Runs a text of several statements in order; the first failure stops it.
    Status execute_batch(std::string_view sql);

    Result<Statement> prepare(std::string_view sql);

    // Prepares, binds the arguments to ?1, ?2, ... and steps to the end.
    // Returns the number of rows the statement changed.
    template <typename... Args>
    Result<std::int64_t> execute(std::string_view sql, const Args&... args);

    // Prepares, binds and maps the first row with `map(const Statement&) -> Result<T>`;
    // no row is the database error "Query returned no rows".
    template <typename Map, typename... Args>
    auto query_row(std::string_view sql, Map&& map, const Args&... args)
        -> std::invoke_result_t<Map, const Statement&>;

    // Prepares, binds and maps every row with `map(const Statement&) -> Result<T>`;
    // the first row that fails fails the whole list.
    template <typename Map, typename... Args>
    auto query_all(std::string_view sql, Map&& map, const Args&... args)
        -> Result<std::vector<typename ResultValue<std::invoke_result_t<Map, const Statement&>>::type>>;

    // Rows changed by the most recent INSERT, UPDATE or DELETE on this connection.
    std::int64_t changes() const;
    bool in_transaction() const;
    void close();

    sqlite3* handle() const { return db_; }

private:
    explicit Connection(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
};

class Statement {
public:
    Statement() = default;
    Statement(Statement&& other) noexcept
        : stmt_(std::exchange(other.stmt_, nullptr)), db_(std::exchange(other.db_, nullptr)) {}
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameter indexes start at 1, as in the SQL text (?1, ?2 ...).
    Status bind(int index, std::string_view text);
    Status bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Status bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Status bind(int index, std::int64_t value);
    Status bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Status bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
    // A NaN is stored by the engine as NULL.
    Status bind(int index, double value);
    Status bind(int index, Null);
    template <typename T>
    Status bind(int index, const std::optional<T>& value) {
        return value ? bind(index, *value) : bind(index, null);
    }

    // Binds the arguments to ?1, ?2, ... in order.
    template <typename... Args>
    Status bind_all(const Args&... args) {
        int index = 0;
        Status status;
        ((status.ok() ? (status = bind(++index, args), 0) : 0), ...);
        return status;
    }

    // Makes the statement ready to run again from its first row, its parameters unbound.
    void reset();

    // Advances to the next row: true when a row is ready, false when the statement is done.
    Result<bool> step();
    // Steps until the statement is done, ignoring any rows.
    Status run();

    int column_count() const;
    std::string column_name(int column) const;
    // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL of the current row.
    int column_type(int column) const;

    // Strict reads of the current row: text only from TEXT, integers only from
    // INTEGER, reals from REAL or INTEGER; NULL only where the result is optional.
    Result<std::string> text(int column) const;
    Result<std::optional<std::string>> optional_text(int column) const;
    Result<std::int64_t> integer(int column) const;
    Result<std::optional<std::int64_t>> optional_integer(int column) const;
    Result<double> real(int column) const;

private:
    friend class Connection;
    Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
    AppError wrong_type(int column) const;
    sqlite3_value* column_value(int column) const;

    sqlite3_stmt* stmt_ = nullptr;
    sqlite3* db_ = nullptr;
};

// Reads the columns of one row and keeps the first failure, so that a record is
// filled field by field and checked once:
//   Row row(stmt); seg.id = row.text(0); ...; TARVO_CHECK(row.status());
class Row {
public:
    explicit Row(const Statement& statement) : statement_(statement) {}

    std::string text(int column) { return take(statement_.text(column)); }
    std::optional<std::string> optional_text(int column) { return take(statement_.optional_text(column)); }
    std::int64_t integer(int column) { return take(statement_.integer(column)); }
    std::optional<std::int64_t> optional_integer(int column) { return take(statement_.optional_integer(column)); }
    double real(int column) { return take(statement_.real(column)); }

    Status status() const { return error_ ? Status(*error_) : Status(); }

private:
    template <typename T>
    T take(Result<T> result) {
        if (result.ok()) return std::move(result).value();
        if (!error_) error_ = std::move(result).error();
        return T{};
    }

    const Statement& statement_;
    std::optional<AppError> error_;
};

// BEGIN IMMEDIATE ... COMMIT: takes the write lock up front, so an operation that
// reads and then writes never has to upgrade a read lock (which the busy timeout
// cannot wait out). Rolled back when destroyed uncommitted. On a connection that is inside a
// write transaction already (several operations' writes gathered into one commit), a savepoint
// instead: its writes are kept or undone together, and saved by that transaction's commit.
class Transaction {
public:
    static Result<Transaction> begin_immediate(Connection& connection);

    Transaction(Transaction&& other) noexcept
        : connection_(std::exchange(other.connection_, nullptr)), nested_(other.nested_) {}
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction() { rollback(); }

    Status commit();
    void rollback();

private:
    Transaction(Connection& connection, bool nested) : connection_(&connection), nested_(nested) {}
    Connection* connection_ = nullptr;
    bool nested_ = false;
};

template <typename... Args>
Result<std::int64_t> Connection::execute(std::string_view sql, const Args&... args) {
    TARVO_TRY(Statement statement, prepare(sql));
    TARVO_CHECK(statement.bind_all(args...));
    TARVO_CHECK(statement.run());
    return changes();
}

template <typename Map, typename... Args>
auto Connection::query_row(std::string_view sql, Map&& map, const Args&... args)
    -> std::invoke_result_t<Map, const Statement&> {
    TARVO_TRY(Statement statement, prepare(sql));
    TARVO_CHECK(statement.bind_all(args...));
    TARVO_TRY(bool has_row, statement.step());
    if (!has_row) return AppError::database(std::string(kNoRowsMessage));
    return map(static_cast<const Statement&>(statement));
}

template <typename Map, typename... Args>
auto Connection::query_all(std::string_view sql, Map&& map, const Args&... args)
    -> Result<std::vector<typename ResultValue<std::invoke_result_t<Map, const Statement&>>::type>> {
    using T = typename ResultValue<std::invoke_result_t<Map, const Statement&>>::type;
    TARVO_TRY(Statement statement, prepare(sql));
    TARVO_CHECK(statement.bind_all(args...));
    std::vector<T> rows;
    for (;;) {
        TARVO_TRY(bool has_row, statement.step());
        if (!has_row) return rows;
        // Straight from the mapped result into the list: a list of thousands of records
        // should not move each one twice.
        auto mapped = map(static_cast<const Statement&>(statement));
        if (!mapped.ok()) return std::move(mapped).error();
        rows.push_back(std::move(mapped).value());
    }
}

}  // namespace tarvo::sqlite
