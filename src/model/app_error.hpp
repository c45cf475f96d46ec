// The one error type of the program's own operations, and the result type
// that carries either a value or an AppError across module edges.
#pragma once

#include <cassert>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace tarvo {

// Variants in the order of the error table; the order is part of the contract.
enum class ErrorKind {
    Validation,
    DependencyMissing,
    RecordingAlreadyActive,
    NoActiveRecording,
    ProjectNotOpen,
    Canceled,
    Process,
    InvalidPath,
    Database,
    Io,
    Serialization,
    Url,
    Other,
    // A write that the disk refused: full, read-only, not writable by this user, or failing.
    Storage,
};

// What the disk did to a write it refused. Unreachable: the folder itself can no longer be
// opened (the disk was unplugged, shut down or unmounted under the program).
// InUse: the file is held open by another program, and the file system (a network share)
// refuses to remove or replace it meanwhile.
enum class StorageProblem { Full, ReadOnly, NotWritable, Failing, Unreachable, InUse };

// Where the refused write was meant to go: into a project (what is kept, what to do next), or
// a storage folder where a new project was to be made.
enum class StorageScope { Project, NewProjects };

// A refused write, told in the user's terms: which disk, what happened, what is kept and what
// to do. The job or command that failed fills in what it could not do; the rest comes from
// where the write failed.
struct StorageFailure {
    StorageProblem problem = StorageProblem::Full;
    // The file or folder that could not be written, as UTF-8 text.
    std::string path;
    bool path_is_file = false;
    // The system's or the database engine's own words, for the logs.
    std::string cause;
    // What did not happen ("the marker was not added"); empty until a job or command says.
    std::string outcome;
    // What is kept ("Everything saved before is kept").
    std::string kept;
    // What to do once the disk is right again ("try again").
    std::string next;
    // A whole sentence of its own in place of the composed one (a refusal measured beforehand).
    std::string statement;
    StorageScope scope = StorageScope::Project;

    bool operator==(const StorageFailure&) const = default;
};

// Whether a folder that is not there counts as one that can no longer be reached: it does for
// a folder known to have been there (the project's, the one a job writes into), as a disk
// unmounted under the program leaves its paths leading nowhere; it does not for any path.
enum class MissingFolder { IsGone, IsMissing };

// The folder holding `path` (`path` itself when it is a folder) when it can no longer be
// opened because the disk under it is gone (it answers EIO, or it is not there and `missing`
// says that counts); none while it can be opened.
std::optional<std::filesystem::path> unreachable_folder_of(const std::filesystem::path& path,
                                                           MissingFolder missing = MissingFolder::IsMissing);

// `folder`, one known to have been there (the project's, one a job writes into), when it can
// no longer be reached: it is not there any more, or it answers as a disk that is gone does.
std::optional<std::filesystem::path> unreachable_folder(const std::filesystem::path& folder);

// Writes one byte into a file that has no name in the folder of `path` (`path` itself when it
// is a folder), or where the file system cannot make such a file, into a named one removed at
// once: the errno of the first failure, 0 when the write went through. A disk can refuse every
// write while neither its flags nor access() say so; only a write tells.
int write_probe_error(const std::filesystem::path& path);

// The problem a system error code means for a write into `path` (a file or a folder), if it is
// a storage problem: ENOSPC and EDQUOT full, EROFS read-only, EACCES and EPERM not writable,
// EIO failing, and Unreachable whatever the code when the folder holding `path` can no longer
// be opened (see unreachable_folder_of). The one place where the program reads a storage
// problem from the system.
std::optional<StorageProblem> storage_problem_at(int code, const std::filesystem::path& path,
                                                 MissingFolder missing = MissingFolder::IsMissing);

class AppError {
public:
    static AppError validation(std::string message) { return {ErrorKind::Validation, std::move(message)}; }
    static AppError dependency_missing(std::string tool) { return {ErrorKind::DependencyMissing, std::move(tool)}; }
    static AppError recording_already_active() { return {ErrorKind::RecordingAlreadyActive, {}}; }
    static AppError no_active_recording() { return {ErrorKind::NoActiveRecording, {}}; }
    static AppError project_not_open() { return {ErrorKind::ProjectNotOpen, {}}; }
    static AppError canceled() { return {ErrorKind::Canceled, {}}; }
    static AppError process(std::string detail) { return {ErrorKind::Process, std::move(detail)}; }
    static AppError invalid_path(std::string path) { return {ErrorKind::InvalidPath, std::move(path)}; }
    // `message` is the database layer's own text ("Query returned no rows", the engine's message...).
    static AppError database(std::string message) { return {ErrorKind::Database, std::move(message)}; }
    // The engine's refusal because another connection holds a lock on the database (its result
    // code said so, whatever its message): the same work succeeds once that lock goes.
    static AppError database_busy(std::string message) {
        AppError error{ErrorKind::Database, std::move(message)};
        error.busy_database_ = true;
        return error;
    }
    // An operating-system error: "{system message} (os error {code})".
    static AppError io(std::error_code code);
    static AppError io_errno(int err) { return io(std::error_code(err, std::system_category())); }
    // An I/O error that carries its own message instead of a code.
    static AppError io_message(std::string message) { return {ErrorKind::Io, std::move(message)}; }
    static AppError serialization(std::string message) { return {ErrorKind::Serialization, std::move(message)}; }
    static AppError url(std::string message) { return {ErrorKind::Url, std::move(message)}; }
    static AppError other(std::string message) { return {ErrorKind::Other, std::move(message)}; }
    static AppError storage(StorageFailure failure);
    // A failed write of `path`: a Storage error when `code` is a storage problem, else Io.
    static AppError io_at(std::error_code code, const std::filesystem::path& path);
    static AppError io_errno_at(int err, const std::filesystem::path& path) {
        return io_at(std::error_code(err, std::system_category()), path);
    }

    ErrorKind kind() const { return kind_; }
    // The payload: the message, tool, detail, path or wrapped error's text; empty for bare variants.
    const std::string& detail() const { return detail_; }
    // Set exactly for the Storage kind.
    const StorageFailure* storage_failure() const { return storage_.get(); }
    bool is_storage() const { return kind_ == ErrorKind::Storage; }
    // Set only by database_busy.
    bool is_busy_database() const { return busy_database_; }
    // The same error with what its job or command could not do, what is kept and what to do
    // next, where nothing closer to the failure has said so yet; other kinds are unchanged.
    AppError in_storage_context(std::string_view outcome, std::string_view kept, std::string_view next) const;

    // The one text form that reaches the user.
    std::string display() const;
    // Diagnostics only: `Validation("text")`, `Canceled`.
    std::string debug() const;
    // Database, Io, Serialization and Url wrap an underlying error.
    bool has_cause() const;

    bool operator==(const AppError& other) const;

private:
    AppError(ErrorKind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

    ErrorKind kind_;
    std::string detail_;
    std::shared_ptr<const StorageFailure> storage_;
    bool busy_database_ = false;
};

// The Storage error of a folder that can no longer be reached.
AppError unreachable_storage(const std::filesystem::path& folder, std::string cause);

std::string_view error_kind_name(ErrorKind kind);

// The value with which an IPC command rejects its call: a JSON string of the display text.
std::string error_to_ipc_value(const AppError& error);

// Whether the database refused because another connection holds a lock on it, as the engine's
// result code told (never its message, which a trigger can make up): the same write succeeds
// once that lock goes.
inline bool is_busy_database(const AppError& error) { return error.is_busy_database(); }

// Either a value or an AppError. g++ 12 has no std::expected.
template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
    Result(AppError error) : data_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(google-explicit-constructor)
    template <typename U>
        requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
                 !std::is_same_v<std::remove_cvref_t<U>, AppError> &&
                 !std::is_same_v<std::remove_cvref_t<U>, Result<T>>)
    Result(U&& value) : data_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

    bool ok() const { return data_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(data_); }
    const T& value() const& { assert(ok()); return std::get<0>(data_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(data_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const AppError& error() const& { assert(!ok()); return std::get<1>(data_); }
    AppError&& error() && { assert(!ok()); return std::get<1>(std::move(data_)); }

private:
    std::variant<T, AppError> data_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(AppError error) : error_(std::move(error)), failed_(true) {}  // NOLINT(google-explicit-constructor)

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    void value() const { assert(ok()); }
    const AppError& error() const& { assert(failed_); return error_; }
    AppError&& error() && { assert(failed_); return std::move(error_); }

private:
    AppError error_ = AppError::other({});
    bool failed_ = false;
};

using Status = Result<void>;

inline Status ok_status() { return {}; }

}  // namespace tarvo

// Propagation helpers for functions returning Result<...>.
// TARVO_TRY(auto x, expr);  binds the value or returns the error.
// TARVO_CHECK(expr);        returns the error of a Result<void>-like expression.
// The CO_ forms do the same with co_return inside coroutines.
#define TARVO_CONCAT_INNER(a, b) a##b
#define TARVO_CONCAT(a, b) TARVO_CONCAT_INNER(a, b)

#define TARVO_TRY_IMPL(tmp, decl, expr, ret) \
    auto tmp = (expr);                       \
    if (!tmp.ok()) ret std::move(tmp).error(); \
    decl = std::move(tmp).value()

#define TARVO_TRY(decl, expr) TARVO_TRY_IMPL(TARVO_CONCAT(tarvo_try_, __LINE__), decl, expr, return)
#define TARVO_CO_TRY(decl, expr) TARVO_TRY_IMPL(TARVO_CONCAT(tarvo_try_, __LINE__), decl, expr, co_return)

#define TARVO_CHECK_IMPL(tmp, expr, ret)       \
    do {                                       \
        auto tmp = (expr);                     \
        if (!tmp.ok()) ret std::move(tmp).error(); \
    } while (false)

#define TARVO_CHECK(expr) TARVO_CHECK_IMPL(TARVO_CONCAT(tarvo_check_, __LINE__), expr, return)
#define TARVO_CO_CHECK(expr) TARVO_CHECK_IMPL(TARVO_CONCAT(tarvo_check_, __LINE__), expr, co_return)
