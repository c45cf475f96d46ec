#include "model/app_error.hpp"

#include "model/json_text.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace tarvo {

AppError AppError::io(std::error_code code) {
    return {ErrorKind::Io, code.message() + " (os error " + std::to_string(code.value()) + ")"};
}

std::optional<StorageProblem> storage_problem_of_errno(int code) {
    switch (code) {
        case ENOSPC:
        case EDQUOT: return StorageProblem::Full;
        case EROFS: return StorageProblem::ReadOnly;
        case EACCES:
        case EPERM: return StorageProblem::NotWritable;
        case EIO: return StorageProblem::Failing;
        default: return std::nullopt;
    }
}

AppError AppError::storage(StorageFailure failure) {
    AppError error(ErrorKind::Storage, failure.cause);
    error.storage_ = std::make_shared<const StorageFailure>(std::move(failure));
    return error;
}

AppError AppError::io_at(std::error_code code, const std::filesystem::path& path) {
    const std::optional<StorageProblem> problem =
        code.category() == std::system_category() || code.category() == std::generic_category()
            ? storage_problem_of_errno(code.value())
            : std::nullopt;
    if (!problem) return io(code);
    StorageFailure failure;
    failure.problem = *problem;
    failure.path = path.string();
    struct stat info {};
    failure.path_is_file = ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
    failure.cause = io(code).detail();
    return storage(std::move(failure));
}

AppError AppError::in_storage_context(std::string_view outcome, std::string_view kept, std::string_view next) const {
    if (!storage_ || !storage_->outcome.empty()) return *this;
    StorageFailure failure = *storage_;
    failure.outcome = std::string(outcome);
    failure.kept = std::string(kept);
    failure.next = std::string(next);
    return storage(std::move(failure));
}

bool AppError::operator==(const AppError& other) const {
    if (kind_ != other.kind_ || detail_ != other.detail_) return false;
    if (!storage_ || !other.storage_) return !storage_ && !other.storage_;
    return *storage_ == *other.storage_;
}

namespace {

// "The folder …" or "The file …".
std::string named(const StorageFailure& failure) {
    return (failure.path_is_file ? "The file " : "The folder ") + failure.path;
}

// Which disk, and what happened to it.
std::string storage_fact(const StorageFailure& failure) {
    switch (failure.problem) {
        case StorageProblem::Full: return "The disk holding " + failure.path + " is full";
        case StorageProblem::ReadOnly: return named(failure) + " is on a read-only disk";
        case StorageProblem::NotWritable: return named(failure) + " cannot be written by this program";
        case StorageProblem::Failing: return "The disk holding " + failure.path + " reports write errors";
    }
    return named(failure);
}

std::string storage_advice(StorageProblem problem) {
    switch (problem) {
        case StorageProblem::Full: return "Free some space on that disk";
        case StorageProblem::ReadOnly:
            return "Make the disk writable (or copy the project folder to a disk you can write to and open that copy)";
        case StorageProblem::NotWritable:
            return "Give your user write access to it (or copy the project folder to a folder you can write to and "
                   "open that copy)";
        case StorageProblem::Failing:
            return "Check that disk (or copy the project folder to another disk and open that copy)";
    }
    return "Check that disk";
}

std::string storage_display(const StorageFailure& failure) {
    if (!failure.statement.empty()) return failure.statement;
    const std::string outcome = failure.outcome.empty() ? "it could not be saved" : failure.outcome;
    const std::string kept = failure.kept.empty() ? "What was saved before is kept" : failure.kept;
    const std::string next = failure.next.empty() ? "try again" : failure.next;
    return storage_fact(failure) + ", so " + outcome + ". " + kept + ". " + storage_advice(failure.problem) +
           ", then " + next + ".";
}

}  // namespace

std::string AppError::display() const {
    switch (kind_) {
        case ErrorKind::Validation: return detail_;
        case ErrorKind::DependencyMissing: return "Required dependency is missing: " + detail_;
        case ErrorKind::RecordingAlreadyActive: return "A recording is already active";
        case ErrorKind::NoActiveRecording: return "There is no active recording";
        case ErrorKind::ProjectNotOpen: return "Project is not open";
        case ErrorKind::Canceled: return "The requested operation was canceled";
        case ErrorKind::Process: return "External process failed: " + detail_;
        case ErrorKind::InvalidPath: return "Path is outside the active project: " + detail_;
        case ErrorKind::Database: return "Database error: " + detail_;
        case ErrorKind::Io: return "I/O error: " + detail_;
        case ErrorKind::Serialization: return "Serialization error: " + detail_;
        case ErrorKind::Url: return "URL error: " + detail_;
        case ErrorKind::Other: return detail_;
        case ErrorKind::Storage: return storage_ ? storage_display(*storage_) : detail_;
    }
    return detail_;
}

std::string_view error_kind_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Validation: return "Validation";
        case ErrorKind::DependencyMissing: return "DependencyMissing";
        case ErrorKind::RecordingAlreadyActive: return "RecordingAlreadyActive";
        case ErrorKind::NoActiveRecording: return "NoActiveRecording";
        case ErrorKind::ProjectNotOpen: return "ProjectNotOpen";
        case ErrorKind::Canceled: return "Canceled";
        case ErrorKind::Process: return "Process";
        case ErrorKind::InvalidPath: return "InvalidPath";
        case ErrorKind::Database: return "Database";
        case ErrorKind::Io: return "Io";
        case ErrorKind::Serialization: return "Serialization";
        case ErrorKind::Url: return "Url";
        case ErrorKind::Other: return "Other";
        case ErrorKind::Storage: return "Storage";
    }
    return "Other";
}

bool AppError::has_cause() const {
    return kind_ == ErrorKind::Database || kind_ == ErrorKind::Io || kind_ == ErrorKind::Serialization ||
           kind_ == ErrorKind::Url || kind_ == ErrorKind::Storage;
}

std::string AppError::debug() const {
    switch (kind_) {
        case ErrorKind::RecordingAlreadyActive:
        case ErrorKind::NoActiveRecording:
        case ErrorKind::ProjectNotOpen:
        case ErrorKind::Canceled:
            return std::string(error_kind_name(kind_));
        default: {
            std::string out = std::string(error_kind_name(kind_)) + "(";
            json::append_string(out, detail_);
            return out + ")";
        }
    }
}

std::string error_to_ipc_value(const AppError& error) {
    std::string out;
    json::append_string(out, error.display());
    return out;
}

}  // namespace tarvo
