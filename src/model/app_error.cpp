/*
 * Builds the program's errors and turns them into text, above all writes that a disk refused. A
 * failed write's code goes to storage_problem_at, which first asks whether the folder holding the
 * path can still be opened (unreachable_folder_of, then files_unopenable trying a file inside it)
 * and only otherwise maps the code to a StorageProblem. io_at wraps the answer in a Storage error
 * holding a shared StorageFailure, or falls back to a plain Io error. in_storage_context lets the
 * failing job add what it lost, and display composes the user's sentence from fact, outcome, kept,
 * advice and next.
 */
#include "model/app_error.hpp"

#include "model/json_text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tarvo {

AppError AppError::io(std::error_code code) {
    // With ENOENT under Linux this gives "No such file or directory (os error 2)"; io_at reuses
    // this text as a storage failure's cause.
    return {ErrorKind::Io, code.message() + " (os error " + std::to_string(code.value()) + ")"};
}

namespace {

// Codes outside this list give none, so io_at makes a plain Io error. EIO reaches this only after
// storage_problem_at found the folder still reachable, and so means Failing rather than
// Unreachable.
std::optional<StorageProblem> problem_of_errno(int code) {
    switch (code) {
        case ENOSPC:
        case EDQUOT: return StorageProblem::Full;
        case EROFS: return StorageProblem::ReadOnly;
        case EACCES:
        case EPERM: return StorageProblem::NotWritable;
        case EIO: return StorageProblem::Failing;
        case EBUSY:
        case ETXTBSY: return StorageProblem::InUse;
        default: return std::nullopt;
    }
}

// What opening a folder answers when the disk under it is gone: an unplugged or shut-down disk
// answers EIO to everything, a network one that went away one of the others; a share mounted
// "soft" whose server stopped answering gives up with ETIMEDOUT (NFS) or EINTR (SMB). Each is
// taken for a gone disk only once the folder itself fails to open.
bool disk_gone(int code) {
    switch (code) {
        case EIO:
        case EINTR:
        case ETIMEDOUT:
        case EHOSTDOWN:
        case ENXIO:
        case ENODEV:
        case ESTALE:
        case ENOTCONN:
        case ENOMEDIUM: return true;
        default: return false;
    }
}

}  // namespace

namespace {

// Whether a file in the open folder `dir` (`file` when it is one, else the first regular file
// listed) refuses to be opened for reading as a disk that is gone does. A disk shut down under
// the program still lists its folders from memory but opens no file; a folder without a file
// tells nothing.
bool files_unopenable(int dir, const std::filesystem::path& file) {
    // O_NONBLOCK keeps the open from waiting on a FIFO, and O_NOFOLLOW refuses a symlink. When
    // `file` is the folder itself the open succeeds but fstat shows it is not regular, so the
    // listing is tried next; an open failing with a code disk_gone does not know (ENOENT, say)
    // also falls through to it.
    const int probe = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (probe >= 0) {
        struct stat info {};
        const bool regular = ::fstat(probe, &info) == 0 && S_ISREG(info.st_mode);
        ::close(probe);
        if (regular) return false;
    } else if (disk_gone(errno)) {
        return true;
    }
    // fdopendir takes over the descriptor it is given and closedir closes it, while the caller
    // still closes `dir`; a copy keeps the two from closing the same descriptor.
    const int listed = ::dup(dir);
    if (listed < 0) return false;
    DIR* listing = ::fdopendir(listed);
    if (listing == nullptr) {
        ::close(listed);
        return false;
    }
    bool gone = false;
    int looked = 0;
    while (const dirent* entry = ::readdir(listing)) {
        // Only entries whose d_type says regular are tried, so a file system that reports
        // DT_UNKNOWN offers none and the answer stays false. Regular entries after the eighth are
        // still read but not opened.
        if (entry->d_type != DT_REG || ++looked > 8) continue;
        const int fd = ::openat(dir, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        // One file that opens proves the disk still answers; a refusal not typical of a gone disk
        // (EACCES, say) moves on to the next entry.
        if (fd >= 0) {
            ::close(fd);
            break;
        }
        if (disk_gone(errno)) {
            gone = true;
            break;
        }
    }
    ::closedir(listing);
    return gone;
}

}  // namespace

namespace {

// `dir` when it cannot be reached; `file` (when not `dir` itself) is the file there to try first.
std::optional<std::filesystem::path> unreachable(const std::filesystem::path& dir, const std::filesystem::path& file,
                                                 MissingFolder missing) {
    // O_DIRECTORY makes a path that names a file fail with ENOTDIR rather than open.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        // A folder that is not there counts as gone only when the caller knows it existed;
        // otherwise ENOENT and ENOTDIR mean just a missing path.
        const bool gone =
            disk_gone(errno) || (missing == MissingFolder::IsGone && (errno == ENOENT || errno == ENOTDIR));
        if (!gone) return std::nullopt;
        return dir;
    }
    // The folder opened, but a shut-down disk can still list folders from memory, so only a file
    // that refuses to open shows it gone.
    const bool gone = files_unopenable(fd, file);
    ::close(fd);
    if (!gone) return std::nullopt;
    return dir;
}

}  // namespace

// For an existing "/p/a.ts" the folder "/p" is checked with a.ts tried first; a path that does not
// exist is checked through its parent, and a bare name with no parent as itself.
std::optional<std::filesystem::path> unreachable_folder_of(const std::filesystem::path& path, MissingFolder missing) {
    struct stat info {};
    const bool folder = ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    return unreachable(folder || !path.has_parent_path() ? path : path.parent_path(), path, missing);
}

std::optional<std::filesystem::path> unreachable_folder(const std::filesystem::path& folder) {
    return unreachable(folder, folder, MissingFolder::IsGone);
}

std::optional<StorageProblem> storage_problem_at(int code, const std::filesystem::path& path, MissingFolder missing) {
    // The folder is probed only for codes a gone disk can give, 0 standing for no code; ENOSPC,
    // say, goes straight to problem_of_errno. EIO from a folder that still opens ends there as
    // Failing.
    if ((code == 0 || code == ENOENT || code == ENOTDIR || disk_gone(code)) && unreachable_folder_of(path, missing)) {
        return StorageProblem::Unreachable;
    }
    return problem_of_errno(code);
}

AppError unreachable_storage(const std::filesystem::path& folder, std::string cause) {
    StorageFailure failure;
    failure.problem = StorageProblem::Unreachable;
    failure.path = folder.string();
    failure.cause = std::move(cause);
    return AppError::storage(std::move(failure));
}

// detail_ holds the cause, so detail() and debug() show the system's words; the failure is shared
// and const, so copies of the error share it unchanged.
AppError AppError::storage(StorageFailure failure) {
    AppError error(ErrorKind::Storage, failure.cause);
    error.storage_ = std::make_shared<const StorageFailure>(std::move(failure));
    return error;
}

AppError AppError::io_at(std::error_code code, const std::filesystem::path& path) {
    // Only these two categories carry errno values; a code from any other category would be
    // misread as one.
    const std::optional<StorageProblem> problem =
        code.category() == std::system_category() || code.category() == std::generic_category()
            ? storage_problem_at(code.value(), path)
            : std::nullopt;
    if (!problem) return io(code);
    if (*problem == StorageProblem::Unreachable) {
        // The second look can find the folder back, so the path itself stands in then.
        return unreachable_storage(unreachable_folder_of(path).value_or(path), io(code).detail());
    }
    StorageFailure failure;
    failure.problem = *problem;
    failure.path = path.string();
    struct stat info {};
    // Decided by stat at the time of the error: a path that no longer exists is named as a folder.
    failure.path_is_file = ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
    failure.cause = io(code).detail();
    return storage(std::move(failure));
}

AppError AppError::in_storage_context(std::string_view outcome, std::string_view kept, std::string_view next) const {
    // The first context given wins: once outcome is set, callers further out leave it as it is. A
    // new failure is built so other copies sharing the old one are untouched.
    if (!storage_ || !storage_->outcome.empty()) return *this;
    StorageFailure failure = *storage_;
    failure.outcome = std::string(outcome);
    failure.kept = std::string(kept);
    failure.next = std::string(next);
    return storage(std::move(failure));
}

bool AppError::operator==(const AppError& other) const {
    if (kind_ != other.kind_ || detail_ != other.detail_ || busy_database_ != other.busy_database_) return false;
    // Equal when neither carries a failure; one with and one without differ.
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
        // Always worded as a folder, because unreachable_storage and io_at report the folder that
        // cannot be opened.
        case StorageProblem::Unreachable: return "The folder " + failure.path + " can no longer be reached";
        case StorageProblem::InUse: return named(failure) + " is in use by another program";
    }
    return named(failure);
}

// What to do about the disk inside a project.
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
        case StorageProblem::Unreachable: return "Reconnect the disk";
        case StorageProblem::InUse: return "Close it in the program that has it open";
    }
    return "Check that disk";
}

// What to do about the disk where new projects go.
std::string new_projects_advice(StorageProblem problem) {
    switch (problem) {
        case StorageProblem::Full: return "Free some space on it or choose another storage location";
        case StorageProblem::NotWritable: return "Give your user write access to it or choose another storage location";
        case StorageProblem::Unreachable: return "Reconnect the disk or choose another storage location";
        case StorageProblem::ReadOnly:
        case StorageProblem::Failing:
        case StorageProblem::InUse: break;
    }
    return "Choose another storage location";
}

std::string storage_display(const StorageFailure& failure) {
    // A prepared statement replaces the whole composed sentence, scope and advice included.
    if (!failure.statement.empty()) return failure.statement;
    if (failure.scope == StorageScope::NewProjects) {
        return storage_fact(failure) + ", so no new project can be recorded there. " +
               new_projects_advice(failure.problem) + ".";
    }
    const std::string outcome = failure.outcome.empty() ? "it could not be saved" : failure.outcome;
    const std::string kept = failure.kept.empty() ? "What was saved before is kept" : failure.kept;
    // The program knew the project as it was on that disk: once the disk is back, the project
    // is read afresh from it.
    const std::string next = failure.problem == StorageProblem::Unreachable ? "open the project again"
                             : failure.next.empty()                         ? "try again"
                                                                            : failure.next;
    // Full at "/d/p" with nothing filled in gives "The disk holding /d/p is full, so it could not
    // be saved. What was saved before is kept. Free some space on that disk, then try again."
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
        // storage() is the one maker of this kind and always sets storage_; detail_ only covers
        // its absence.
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

// Storage counts as well, since its detail is the system's or the engine's cause.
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
            // The detail goes through json::append_string, giving the `Validation("text")` form.
            json::append_string(out, detail_);
            return out + ")";
        }
    }
}

// The caller receives only the display text, not the kind or the detail.
std::string error_to_ipc_value(const AppError& error) {
    std::string out;
    json::append_string(out, error.display());
    return out;
}

int write_probe_error(const std::filesystem::path& path) {
    // A file is probed in its folder.
    struct stat info {};
    // A path that does not exist is probed as a folder; the open below then fails and its errno is
    // the answer.
    const std::filesystem::path folder =
        ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode) ? path.parent_path() : path;
    // An O_TMPFILE file has no name and goes with its last descriptor, so nothing is left behind.
    // File systems without it answer EOPNOTSUPP, and some kernels EISDIR or EINVAL, which is when
    // a named file is used.
    int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    std::filesystem::path named;
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // The process id in the name keeps two running instances from truncating each other's
        // probe.
        named = folder / (".write-probe-" + std::to_string(::getpid()));
        fd = ::open(named.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    }
    if (fd < 0) return errno;
    const char byte = 0;
    // A write that fails or writes nothing gives its errno; a write that went through gives 0.
    const int error = ::pwrite(fd, &byte, 1, 0) == 1 ? 0 : errno;
    ::close(fd);
    // The named probe is removed whether or not the write went through.
    if (!named.empty()) ::unlink(named.c_str());
    return error;
}

}  // namespace tarvo
