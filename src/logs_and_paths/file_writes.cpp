#include "logs_and_paths/file_writes.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace tarvo {

namespace fs = std::filesystem;

namespace {

// Writes all of `data` at `offset` on (offset < 0: at the descriptor's position); 0 or errno.
int write_fully(int fd, std::string_view data, off_t offset) {
    while (!data.empty()) {
        const ssize_t n = offset < 0 ? ::write(fd, data.data(), data.size())
                                     : ::pwrite(fd, data.data(), data.size(), offset);
        if (n < 0 && errno == EINTR) continue;
        // A file that takes nothing of a non-empty write is failing.
        if (n <= 0) return n < 0 ? errno : EIO;
        data.remove_prefix(static_cast<std::size_t>(n));
        if (offset >= 0) offset += static_cast<off_t>(n);
    }
    return 0;
}

// What refused to open `path` for writing: the file, or the folder that was to take it when
// there is no such file yet (a file is never told as a folder).
fs::path refused_at(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 || !path.has_parent_path()) return path;
    return path.parent_path();
}

Status write_and_close(int fd, std::string_view data, const fs::path& path) {
    Status written = write_all(fd, data, path);
    // A close that fails after the data was taken can still lose it (a network file system).
    if (::close(fd) != 0 && written.ok() && errno != EINTR) return AppError::io_errno_at(errno, path);
    return written;
}

// How a file system that does not do append mode refuses it, at the opening or the write.
bool refuses_append_mode(int error) { return error == EINVAL || error == EOPNOTSUPP || error == ENOTSUP; }

constexpr int kAppendFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;

// Writes `entry` at the end of the file open on `fd` (without append mode) by its offset. The
// advisory lock keeps two writers of this machine from taking the same end; a share that has
// no locks still takes the entry.
Status write_at_end(int fd, std::string_view entry, const fs::path& path) {
    const bool locked = ::flock(fd, LOCK_EX) == 0;
    struct stat info {};
    int error = ::fstat(fd, &info) == 0 ? write_fully(fd, entry, info.st_size) : errno;
    if (locked) ::flock(fd, LOCK_UN);
    if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
    return error == 0 ? ok_status() : AppError::io_errno_at(error, path);
}

// Appends to the file open on `fd` in append mode; a write refused for that mode is made again
// by offset on a descriptor opened by `reopen` without it. Closes `fd`.
template <typename Reopen>
Status append_then_close(int fd, std::string_view entry, const fs::path& path, Reopen reopen) {
    const int error = write_fully(fd, entry, -1);
    if (error == 0) {
        if (::close(fd) != 0 && errno != EINTR) return AppError::io_errno_at(errno, path);
        return ok_status();
    }
    ::close(fd);
    if (!refuses_append_mode(error)) return AppError::io_errno_at(error, path);
    const int again = reopen();
    if (again < 0) return AppError::io_errno_at(errno, path);
    return write_at_end(again, entry, path);
}

}  // namespace

Status write_all(int fd, std::string_view data, const fs::path& path) {
    const int error = write_fully(fd, data, -1);
    return error == 0 ? ok_status() : AppError::io_errno_at(error, path);
}

Status write_whole_file(const fs::path& path, std::string_view text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int error = errno;
        return AppError::io_errno_at(error, refused_at(path));
    }
    return write_and_close(fd, text, path);
}

Status append_to_file(const fs::path& path, std::string_view entry) {
    const auto reopen = [&path] { return ::open(path.c_str(), (kAppendFlags & ~O_APPEND), 0644); };
    const int fd = ::open(path.c_str(), kAppendFlags, 0644);
    if (fd < 0) {
        const int error = errno;
        if (refuses_append_mode(error)) {
            const int again = reopen();
            if (again >= 0) return write_at_end(again, entry, path);
        }
        return AppError::io_errno_at(error, refused_at(path));
    }
    return append_then_close(fd, entry, path, reopen);
}

Result<ProjectFileAppend> append_in_project_folder(const fs::path& root_dir, std::string_view folder_name,
                                                   std::string_view file_name, std::string_view entry) {
    const fs::path folder_path = root_dir / folder_name;
    const fs::path path = folder_path / file_name;
    const int root = ::open(root_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return AppError::io_errno_at(errno, root_dir);
    const int folder = ::openat(root, std::string(folder_name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int folder_error = errno;
    ::close(root);
    if (folder < 0) {
        // A link in the folder's place (ELOOP), or a file there (ENOTDIR).
        if (folder_error == ELOOP || folder_error == ENOTDIR) return ProjectFileAppend{folder_path};
        return AppError::io_errno_at(folder_error, folder_path);
    }
    const std::string name(file_name);
    // Not blocking: a FIFO put there must not hold the writer; it is refused below.
    constexpr int kOwnFile = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    const auto reopen = [folder, &name] { return ::openat(folder, name.c_str(), (kAppendFlags & ~O_APPEND) | kOwnFile, 0644); };
    int fd = ::openat(folder, name.c_str(), kAppendFlags | kOwnFile, 0644);
    int error = errno;
    bool by_offset = false;
    if (fd < 0 && refuses_append_mode(error)) {
        fd = reopen();
        error = errno;
        by_offset = true;
    }
    if (fd < 0) {
        ::close(folder);
        // ELOOP: a link; ENXIO: a FIFO nobody reads; EISDIR: a folder.
        if (error == ELOOP || error == ENXIO || error == EISDIR) return ProjectFileAppend{path};
        return AppError::io_errno_at(error, error == ENOENT ? folder_path : path);
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        ::close(folder);
        return ProjectFileAppend{path};
    }
    Status written = by_offset ? write_at_end(fd, entry, path) : append_then_close(fd, entry, path, reopen);
    ::close(folder);
    if (!written.ok()) return std::move(written).error();
    return ProjectFileAppend{};
}

}  // namespace tarvo
