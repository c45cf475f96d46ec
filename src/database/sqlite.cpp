#include "database/sqlite.hpp"

#include "database/idle_connections.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <cerrno>
#include <limits>
#include <optional>

namespace tarvo::sqlite {
namespace {

std::string_view type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_TEXT: return "Text";
        case SQLITE_BLOB: return "Blob";
        default: return "Null";
    }
}

// Whether the disk holding `file` refuses every change now: mounted read-only, or a disk (a
// share whose server turned read-only) that answers a write with EROFS. Asked only once a
// write failed.
bool on_read_only_disk(const std::string& file) {
    struct statvfs info {};
    const std::string folder = std::filesystem::path(file).parent_path().string();
    if (::statvfs(folder.c_str(), &info) == 0 && (info.f_flag & ST_RDONLY) != 0) return true;
    return write_probe_error(file) == EROFS;
}

// The storage problem a failed engine call stands for, by its result code and, where the
// engine had it from the system, the system's error code.
std::optional<StorageProblem> storage_problem_of(sqlite3* db, int code, const std::string& file) {
    const int system = sqlite3_system_errno(db);
    switch (code & 0xff) {
        case SQLITE_FULL: return StorageProblem::Full;
        case SQLITE_READONLY: {
            if (code == SQLITE_READONLY_DBMOVED) return std::nullopt;
            return system == EROFS || on_read_only_disk(file) ? StorageProblem::ReadOnly : StorageProblem::NotWritable;
        }
        case SQLITE_IOERR: {
            // A journal that was open when the disk turned read-only is opened again read-only
            // by the engine, and its write then fails with EBADF: the disk tells what happened.
            const std::optional<StorageProblem> problem = storage_problem_at(system, file, MissingFolder::IsGone);
            if (problem && *problem != StorageProblem::Failing) return problem;
            if (system != EIO && on_read_only_disk(file)) return StorageProblem::ReadOnly;
            return problem.value_or(StorageProblem::Failing);
        }
        // The engine may not have the system's code of a failed open: a database whose folder
        // cannot be opened any more is on a disk that is gone whatever it says.
        case SQLITE_CANTOPEN:
            if (unreachable_folder_of(file, MissingFolder::IsGone)) return StorageProblem::Unreachable;
            return storage_problem_at(system, file, MissingFolder::IsGone);
        default: return std::nullopt;
    }
}

// `error` as a Storage error when the failure was the disk's.
AppError storage_or(AppError error, sqlite3* db, int code) {
    if (db == nullptr) return error;
    const char* name = sqlite3_db_filename(db, "main");
    if (name == nullptr || *name == '\0') return error;
    const std::string file = name;
    const std::optional<StorageProblem> problem = storage_problem_of(db, code, file);
    if (!problem) return error;
    if (*problem == StorageProblem::Unreachable) {
        const std::filesystem::path folder = std::filesystem::path(file).parent_path();
        return unreachable_storage(unreachable_folder_of(file, MissingFolder::IsGone).value_or(folder), error.display());
    }
    StorageFailure failure;
    failure.problem = *problem;
    failure.path = file;
    struct stat info {};
    failure.path_is_file = ::stat(file.c_str(), &info) != 0 || !S_ISDIR(info.st_mode);
    failure.cause = error.display();
    return AppError::storage(std::move(failure));
}

AppError misuse_error() {
    return AppError::database(fmt::format("Error code {}: {}", SQLITE_MISUSE, sqlite3_errstr(SQLITE_MISUSE)));
}

// Another connection holds a lock on the database: SQLITE_BUSY in every form, and the lock of
// a connection sharing this one's cache. SQLITE_LOCKED without shared cache is this
// connection's own conflict, which waiting does not end.
bool is_busy_code(int code) { return (code & 0xff) == SQLITE_BUSY || code == SQLITE_LOCKED_SHAREDCACHE; }

AppError database_error(std::string message, int code) {
    return is_busy_code(code) ? AppError::database_busy(std::move(message)) : AppError::database(std::move(message));
}

}  // namespace

AppError engine_error(sqlite3* db, int rc) {
    const int code = (db != nullptr && sqlite3_extended_errcode(db) != SQLITE_OK &&
                      (sqlite3_extended_errcode(db) & 0xff) == (rc & 0xff))
                         ? sqlite3_extended_errcode(db)
                         : rc;
    // The handle's message belongs to this failure only when its code matches;
    // a handle that reports no error (or no handle at all) has no message to give.
    if (db != nullptr && sqlite3_errcode(db) != SQLITE_OK && (sqlite3_errcode(db) & 0xff) == (rc & 0xff)) {
        if (const char* message = sqlite3_errmsg(db); message != nullptr && *message != '\0') {
            return storage_or(database_error(message, code), db, code);
        }
    }
    return storage_or(database_error(fmt::format("Error code {}: {}", code, sqlite3_errstr(code)), code), db, code);
}

// ---- Connection ----

Result<Connection> Connection::open(const std::string& path, int flags) {
    // Only the program's own connections are kept (connection.cpp), all opened with these flags.
    constexpr int kKeptFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    if (flags == kKeptFlags) {
        if (sqlite3* kept = take_idle_connection(path)) return Connection(kept);
    }
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        AppError error = engine_error(db, rc);
        sqlite3_close_v2(db);  // a failed open may still hand back a handle
        // A handle whose open failed may not know its file's name.
        if (!error.is_storage() && (rc & 0xff) == SQLITE_CANTOPEN) {
            if (std::optional<std::filesystem::path> gone = unreachable_folder_of(path, MissingFolder::IsGone)) {
                return unreachable_storage(*gone, error.display());
            }
        }
        return error;
    }
    return Connection(db);
}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

void Connection::close() {
    if (db_ != nullptr) {
        // Kept for the next operation only at rest: no transaction open, no statement alive.
        const bool at_rest = sqlite3_get_autocommit(db_) != 0 && sqlite3_next_stmt(db_, nullptr) == nullptr;
        if (give_back_connection(db_, at_rest)) {
            db_ = nullptr;
            return;
        }
        // close_v2 defers the close until any statement still alive is finalized.
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

Status Connection::execute_batch(std::string_view sql) {
    // Statement by statement, so an error carries the handle's message for that statement.
    const char* tail = sql.data();
    const char* end = sql.data() + sql.size();
    while (tail < end) {
        sqlite3_stmt* raw = nullptr;
        const char* next = nullptr;
        const int rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &raw, &next);
        if (rc != SQLITE_OK) return engine_error(db_, rc);
        tail = next;
        if (raw == nullptr) continue;  // white space or a comment
        Statement statement(raw, db_);
        TARVO_CHECK(statement.run());
    }
    return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    if (rc != SQLITE_OK) return engine_error(db_, rc);
    if (raw == nullptr) return misuse_error();  // the text held no statement
    return Statement(raw, db_);
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

bool Connection::in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

// ---- Statement ----

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        if (stmt_ != nullptr) sqlite3_finalize(stmt_);
        stmt_ = std::exchange(other.stmt_, nullptr);
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

Statement::~Statement() {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Status Statement::bind(int index, std::string_view text) {
    // The engine binds a null pointer as NULL, and an empty view may have none: empty
    // text must stay text (a NOT NULL column would refuse it, a comparison never match).
    const char* data = text.data() != nullptr ? text.data() : "";
    const int rc = sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) return engine_error(db_, rc);
    return {};
}

Status Statement::bind(int index, std::int64_t value) {
    const int rc = sqlite3_bind_int64(stmt_, index, value);
    if (rc != SQLITE_OK) return engine_error(db_, rc);
    return {};
}

Status Statement::bind(int index, double value) {
    const int rc = sqlite3_bind_double(stmt_, index, value);
    if (rc != SQLITE_OK) return engine_error(db_, rc);
    return {};
}

Status Statement::bind(int index, Null) {
    const int rc = sqlite3_bind_null(stmt_, index);
    if (rc != SQLITE_OK) return engine_error(db_, rc);
    return {};
}

void Statement::reset() {
    // reset repeats the last step's error, which that step already reported.
    (void)sqlite3_reset(stmt_);
    (void)sqlite3_clear_bindings(stmt_);
}

Result<bool> Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return engine_error(db_, rc);
}

Status Statement::run() {
    for (;;) {
        TARVO_TRY(bool has_row, step());
        if (!has_row) return {};
    }
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int column) const {
    const char* name = sqlite3_column_name(stmt_, column);
    return name != nullptr ? name : "";
}

int Statement::column_type(int column) const { return sqlite3_column_type(stmt_, column); }

AppError Statement::wrong_type(int column) const {
    if (column < 0 || column >= column_count()) {
        return AppError::database(fmt::format("Invalid column index: {}", column));
    }
    return AppError::database(fmt::format("Invalid column type {} at index: {}, name: {}",
                                          type_name(column_type(column)), column, column_name(column)));
}

// The current row's value in `column`, or none when the index is out of range. The value is
// read in place: one look-up per column instead of one per question asked of it. (Such a value
// may not be shared between threads; a connection never leaves its thread.)
sqlite3_value* Statement::column_value(int column) const {
    if (column < 0 || column >= column_count()) return nullptr;
    return sqlite3_column_value(stmt_, column);
}

Result<std::string> Statement::text(int column) const {
    sqlite3_value* value = column_value(column);
    if (value == nullptr || sqlite3_value_type(value) != SQLITE_TEXT) return wrong_type(column);
    const auto* data = reinterpret_cast<const char*>(sqlite3_value_text(value));
    const int size = sqlite3_value_bytes(value);
    return std::string(data != nullptr ? data : "", static_cast<std::size_t>(size));
}

Result<std::optional<std::string>> Statement::optional_text(int column) const {
    sqlite3_value* value = column_value(column);
    if (value != nullptr && sqlite3_value_type(value) == SQLITE_NULL) return std::optional<std::string>();
    TARVO_TRY(std::string text_value, text(column));
    return std::optional<std::string>(std::move(text_value));
}

Result<std::int64_t> Statement::integer(int column) const {
    sqlite3_value* value = column_value(column);
    if (value == nullptr || sqlite3_value_type(value) != SQLITE_INTEGER) return wrong_type(column);
    return static_cast<std::int64_t>(sqlite3_value_int64(value));
}

Result<std::optional<std::int64_t>> Statement::optional_integer(int column) const {
    sqlite3_value* value = column_value(column);
    if (value != nullptr && sqlite3_value_type(value) == SQLITE_NULL) return std::optional<std::int64_t>();
    TARVO_TRY(std::int64_t integer_value, integer(column));
    return std::optional<std::int64_t>(integer_value);
}

Result<double> Statement::real(int column) const {
    sqlite3_value* value = column_value(column);
    if (value == nullptr) return wrong_type(column);
    switch (sqlite3_value_type(value)) {
        case SQLITE_FLOAT: return sqlite3_value_double(value);
        case SQLITE_INTEGER: return static_cast<double>(sqlite3_value_int64(value));
        default: return wrong_type(column);
    }
}

// ---- Transaction ----

namespace {
constexpr std::string_view kNestedSavepoint = "operation";
}  // namespace

Result<Transaction> Transaction::begin_immediate(Connection& connection) {
    if (connection.handle() != nullptr && sqlite3_txn_state(connection.handle(), "main") == SQLITE_TXN_WRITE) {
        TARVO_CHECK(connection.execute_batch(fmt::format("SAVEPOINT {}", kNestedSavepoint)));
        return Transaction(connection, true);
    }
    TARVO_CHECK(connection.execute_batch("BEGIN IMMEDIATE"));
    return Transaction(connection, false);
}

Status Transaction::commit() {
    if (connection_ == nullptr) return misuse_error();
    if (nested_) {
        // A failure may have rolled the whole outer transaction back already.
        if (!connection_->in_transaction()) return AppError::database("the writes were rolled back");
        TARVO_CHECK(connection_->execute_batch(fmt::format("RELEASE {}", kNestedSavepoint)));
    } else {
        TARVO_CHECK(connection_->execute_batch("COMMIT"));
    }
    connection_ = nullptr;
    return {};
}

void Transaction::rollback() {
    if (connection_ == nullptr) return;
    // Some failures (a full disk, an I/O error) already rolled the transaction back.
    if (connection_->in_transaction()) {
        if (nested_) {
            (void)connection_->execute_batch(
                fmt::format("ROLLBACK TO {0}; RELEASE {0}", kNestedSavepoint));
        } else {
            (void)connection_->execute_batch("ROLLBACK");
        }
    }
    connection_ = nullptr;
}

}  // namespace tarvo::sqlite
