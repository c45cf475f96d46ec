#include "project/disk_room.hpp"

#include "model/unicode.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace tarvo {

namespace fs = std::filesystem;

std::optional<DiskRoom> disk_room(const fs::path& folder) {
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0) return std::nullopt;
    DiskRoom room;
    const std::uintmax_t blocks = ::geteuid() == 0 ? info.f_bfree : info.f_bavail;
    room.available_bytes = blocks * static_cast<std::uintmax_t>(info.f_frsize);
    room.read_only = (info.f_flag & ST_RDONLY) != 0;
    return room;
}

namespace {

std::optional<StorageFault::Kind> fault_of_write_error(int error) {
    switch (error) {
        case EROFS:
        case EIO:
            return StorageFault::Kind::ReadOnly;
        case ENOSPC:
        case EDQUOT:
            return StorageFault::Kind::Full;
        case EACCES:
        case EPERM:
            return StorageFault::Kind::NotWritable;
        default:
            return std::nullopt;
    }
}

// Writes one byte into a file that has no name (so nothing is ever left behind), or, where
// the file system cannot make such a file, into a named one removed at once. The errno of
// the first failure, 0 when the write went through.
int write_probe(const fs::path& path) {
    // A file is probed in its folder.
    struct stat info {};
    const fs::path folder = ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode) ? path.parent_path() : path;
    int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    fs::path named;
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        named = folder / fmt::format(".write-probe-{}", ::getpid());
        fd = ::open(named.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    }
    if (fd < 0) return errno;
    const char byte = 0;
    const int error = ::pwrite(fd, &byte, 1, 0) == 1 ? 0 : errno;
    ::close(fd);
    if (!named.empty()) ::unlink(named.c_str());
    return error;
}

}  // namespace

std::optional<StorageFault> storage_fault(const fs::path& folder, std::uintmax_t floor_bytes, bool test_write) {
    const std::optional<DiskRoom> room = disk_room(folder);
    if (!room) return std::nullopt;
    StorageFault fault;
    fault.folder = folder;
    if (room->read_only) {
        fault.kind = StorageFault::Kind::ReadOnly;
        return fault;
    }
    if (::access(folder.c_str(), W_OK) != 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
        fault.kind = errno == EROFS ? StorageFault::Kind::ReadOnly : StorageFault::Kind::NotWritable;
        return fault;
    }
    if (room->available_bytes < floor_bytes) {
        fault.kind = StorageFault::Kind::Full;
        return fault;
    }
    // A file-system error can leave a disk that refuses every write while neither its flags
    // nor access() say so (ext4 with errors=remount-ro): only a write tells.
    if (!test_write) return std::nullopt;
    if (std::optional<StorageFault::Kind> kind = fault_of_write_error(write_probe(folder))) {
        fault.kind = *kind;
        return fault;
    }
    return std::nullopt;
}

namespace {

std::string shown(const fs::path& path) { return utf8_lossy(path.string()); }

// "The folder …" or "The file …".
std::string named(const fs::path& path) {
    struct stat info {};
    const bool file = ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
    return fmt::format("{} {}", file ? "The file" : "The folder", shown(path));
}

// What a storage fault stops, in words for each kind: a full disk is named by the folder on
// it, a read-only or unwritable place as "The folder …" or "The file …".
struct StorageFaultTexts {
    std::string_view full;
    std::string_view read_only;
    std::string_view not_writable;
};

constexpr StorageFaultTexts kRecordingStopped{
    .full = "The disk holding {} is full, so the recording stopped. Everything recorded until then is kept. "
            "Free some space on that disk before recording to it again.",
    .read_only = "{} has become read-only, so the recording stopped. Everything recorded until then is kept. "
                 "Make the disk writable again before recording to it.",
    .not_writable = "{} can no longer be written by this program, so the recording stopped. Everything recorded "
                    "until then is kept. Give your user write access to it before recording to it again.",
};

constexpr StorageFaultTexts kNoNewProject{
    .full = "The disk holding {} is full, so no new project can be recorded there. Free some space on it or "
            "choose another storage location.",
    .read_only = "{} is on a read-only disk, so no new project can be recorded there. Choose another storage "
                 "location.",
    .not_writable = "{} cannot be written by this program, so no new project can be recorded there. Give your "
                    "user write access to it or choose another storage location.",
};

std::string storage_fault_text(const StorageFault& fault, const StorageFaultTexts& texts) {
    switch (fault.kind) {
        case StorageFault::Kind::Full:
            return fmt::format(fmt::runtime(texts.full), shown(fault.folder));
        case StorageFault::Kind::ReadOnly:
            return fmt::format(fmt::runtime(texts.read_only), named(fault.folder));
        case StorageFault::Kind::NotWritable:
            break;
    }
    return fmt::format(fmt::runtime(texts.not_writable), named(fault.folder));
}

}  // namespace

std::string recording_storage_fault_text(const StorageFault& fault) {
    return storage_fault_text(fault, kRecordingStopped);
}

std::string new_project_storage_fault_text(const StorageFault& fault) {
    return storage_fault_text(fault, kNoNewProject);
}

std::optional<AppError> storage_error_found_at(const fs::path& written) {
    // Just short of the recording's floor counts as full here: the write itself failed.
    const fs::path folder = fs::is_directory(written) ? written : written.parent_path();
    const std::optional<StorageFault> fault = storage_fault(folder, 1u << 20);
    if (!fault) return std::nullopt;
    StorageFailure failure;
    switch (fault->kind) {
        case StorageFault::Kind::Full: failure.problem = StorageProblem::Full; break;
        case StorageFault::Kind::ReadOnly: failure.problem = StorageProblem::ReadOnly; break;
        case StorageFault::Kind::NotWritable: failure.problem = StorageProblem::NotWritable; break;
    }
    failure.path = shown(folder);
    failure.cause = "found on the disk after the write failed";
    return AppError::storage(std::move(failure));
}

}  // namespace tarvo
