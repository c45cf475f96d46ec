#include "project/disk_room.hpp"

#include "model/unicode.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string_view>

namespace tarvo {

namespace fs = std::filesystem;

namespace {

DiskRoom room_of(const struct statvfs& info) {
    DiskRoom room;
    room.read_only = (info.f_flag & ST_RDONLY) != 0;
    if (info.f_blocks == 0) {
        room.size_known = false;
        room.available_bytes = UINTMAX_MAX;
        return room;
    }
    const std::uintmax_t blocks = ::geteuid() == 0 ? info.f_bfree : info.f_bavail;
    room.available_bytes = blocks * static_cast<std::uintmax_t>(info.f_frsize);
    return room;
}

}  // namespace

std::optional<DiskRoom> disk_room(const fs::path& folder) {
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0) return std::nullopt;
    return room_of(info);
}

std::optional<DiskRoom> disk_room_at(int folder_fd) {
    struct statvfs info {};
    if (::fstatvfs(folder_fd, &info) != 0) return std::nullopt;
    return room_of(info);
}

namespace {

std::string shown(const fs::path& path) { return utf8_lossy(path.string()); }

}  // namespace

std::optional<StorageFault> storage_fault(const fs::path& folder, std::uintmax_t floor_bytes, bool test_write) {
    StorageFault fault;
    fault.folder = folder;
    // A disk that is gone answers some calls from what the system still holds of it (the
    // room, the flags): only opening the folder tells.
    if (std::optional<fs::path> gone = unreachable_folder(folder)) {
        fault.problem = StorageProblem::Unreachable;
        fault.folder = *gone;
        return fault;
    }
    const std::optional<DiskRoom> room = disk_room(folder);
    if (!room) return std::nullopt;
    if (room->read_only) {
        fault.problem = StorageProblem::ReadOnly;
        return fault;
    }
    if (::access(folder.c_str(), W_OK) != 0) {
        if (std::optional<StorageProblem> problem = storage_problem_at(errno, folder, MissingFolder::IsGone)) {
            fault.problem = *problem;
            return fault;
        }
    }
    if (room->available_bytes < floor_bytes) {
        fault.problem = StorageProblem::Full;
        return fault;
    }
    // A file-system error can leave a disk that refuses every write while neither its flags
    // nor access() say so (ext4 with errors=remount-ro): only a write tells.
    if (!test_write) return std::nullopt;
    if (const int error = write_probe_error(folder); error != 0) {
        if (std::optional<StorageProblem> problem = storage_problem_at(error, folder, MissingFolder::IsGone)) {
            fault.problem = *problem;
            if (*problem == StorageProblem::Unreachable) fault.folder = unreachable_folder(folder).value_or(folder);
            return fault;
        }
    }
    return std::nullopt;
}

AppError storage_fault_error(const StorageFault& fault, std::string cause) {
    StorageFailure failure;
    failure.problem = fault.problem;
    failure.path = shown(fault.folder);
    failure.cause = std::move(cause);
    return AppError::storage(std::move(failure));
}

std::string recording_storage_fault_text(const StorageFault& fault) {
    return storage_fault_error(fault, "found by the recording's storage watch")
        .in_storage_context("the recording stopped", "Everything recorded until then is kept", "record again")
        .display();
}

std::string new_project_storage_fault_text(const StorageFault& fault) {
    StorageFailure failure;
    failure.problem = fault.problem;
    failure.path = shown(fault.folder);
    failure.cause = "found before the project was made";
    failure.scope = StorageScope::NewProjects;
    return AppError::storage(std::move(failure)).display();
}

AppError by_project_folder(const AppError& error, const fs::path& root_dir) {
    const StorageFailure* failure = error.storage_failure();
    if (failure == nullptr || failure->problem != StorageProblem::Unreachable) return error;
    if (!unreachable_folder(root_dir)) return error;
    StorageFailure named = *failure;
    named.path = shown(root_dir);
    named.path_is_file = false;
    return AppError::storage(std::move(named));
}

namespace {

// The largest file this process may write (`ulimit -f`), when it is limited.
std::optional<std::uintmax_t> process_file_size_limit() {
    rlimit own {};
    if (::getrlimit(RLIMIT_FSIZE, &own) != 0 || own.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return static_cast<std::uintmax_t>(own.rlim_cur);
}

// The largest file the disk under `path` holds, where the program knows it: FAT32 holds files of
// up to 4 GiB less one byte; the kernel refuses a write past that.
std::optional<std::uintmax_t> disk_file_size_limit(const fs::path& path) {
    constexpr long kFatMagic = 0x4d44;
    constexpr std::uintmax_t kFatLargestFile = 0xFFFFFFFFu;
    struct statfs disk {};
    if (::statfs(path.c_str(), &disk) == 0 && disk.f_type == kFatMagic) return kFatLargestFile;
    return std::nullopt;
}

// A write is cut at the limit and the next one refused: the file ends at it, or just short of
// it where the tool wrote whole blocks.
bool ends_at(std::uintmax_t size, std::optional<std::uintmax_t> limit) {
    constexpr std::uintmax_t kSlack = 64u << 10;
    return limit && size > 0 && size + kSlack >= *limit;
}

std::optional<std::uintmax_t> regular_file_size(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return static_cast<std::uintmax_t>(info.st_size);
}

// Whether what stopped the file was this process's own file-size limit, not its disk: copying
// the project elsewhere would not help.
bool stopped_at_process_limit(const fs::path& written) {
    const std::optional<std::uintmax_t> process = process_file_size_limit();
    if (!process) return false;
    const std::optional<std::uintmax_t> disk = disk_file_size_limit(written);
    if (disk && *disk <= *process) return false;
    const std::optional<std::uintmax_t> size = regular_file_size(written);
    // A refusal with no file to measure, under a limit and on a disk without one, is the limit's.
    return !size || ends_at(*size, process);
}

std::string size_text(std::uintmax_t bytes) {
    constexpr double kMiB = 1024.0 * 1024.0;
    if (bytes >= (1u << 20)) return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / kMiB);
    return fmt::format("{} bytes", bytes);
}

}  // namespace

bool stopped_at_file_size_limit(const fs::path& written) {
    const std::optional<std::uintmax_t> size = regular_file_size(written);
    if (!size) return false;
    return ends_at(*size, process_file_size_limit()) || ends_at(*size, disk_file_size_limit(written));
}

AppError too_large_for_disk(const fs::path& written, std::string_view outcome, std::string_view kept,
                            std::string_view next) {
    // Full is the nearest of the disk's refusals: it cannot take the file; the sentence says why.
    StorageFailure failure;
    failure.problem = StorageProblem::Full;
    failure.path = shown(written.has_parent_path() ? written.parent_path() : written);
    failure.cause = AppError::io_errno(EFBIG).detail();
    failure.outcome = std::string(outcome);
    failure.kept = std::string(kept);
    failure.next = std::string(next);
    if (stopped_at_process_limit(written)) {
        failure.statement = fmt::format(
            "The program may not write a file larger than {} into {} (a file-size limit it was started with, as "
            "`ulimit -f` sets), so {}. {}. Start the program without that limit (`ulimit -f unlimited` in the shell "
            "that starts it), then {}.",
            size_text(process_file_size_limit().value_or(0)), failure.path, outcome, kept, next);
    } else {
        failure.statement = fmt::format(
            "The disk holding {} cannot hold a file that large, so {}. {}. Copy the project folder to a disk that "
            "takes larger files (one not formatted as FAT32) and open that copy, then {}.",
            failure.path, outcome, kept, next);
    }
    return AppError::storage(std::move(failure));
}

std::optional<AppError> storage_error_found_at(const fs::path& written) {
    // Just short of the recording's floor counts as full here: the write itself failed.
    std::error_code ec;
    const fs::path folder = fs::is_directory(written, ec) ? written : written.parent_path();
    const std::optional<StorageFault> fault = storage_fault(folder, 1u << 20);
    if (!fault) return std::nullopt;
    return storage_fault_error(*fault, "found on the disk after the write failed");
}

}  // namespace tarvo
