#include "logs_and_paths/file_writes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tarvo {

namespace fs = std::filesystem;

Status write_all(int fd, std::string_view data, const fs::path& path) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        // A file that takes nothing of a non-empty write is failing.
        if (n <= 0) return AppError::io_errno_at(n < 0 ? errno : EIO, path);
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok_status();
}

namespace {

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

}  // namespace

Status write_whole_file(const fs::path& path, std::string_view text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int error = errno;
        return AppError::io_errno_at(error, refused_at(path));
    }
    return write_and_close(fd, text, path);
}

Status append_to_file(const fs::path& path, std::string_view entry) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int error = errno;
        return AppError::io_errno_at(error, refused_at(path));
    }
    return write_and_close(fd, entry, path);
}

}  // namespace tarvo
