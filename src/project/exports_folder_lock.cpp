#include "project/exports_folder_lock.hpp"

#include "logs_and_paths/logging.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tarvo {

ExportsFolderLock ExportsFolderLock::take(const std::filesystem::path& exports_dir) {
    ExportsFolderLock lock;
    const int fd = ::open(exports_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return lock;  // no folder yet: nothing there to share
    int locked = 0;
    do {
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked == 0) {
        lock.fd_ = fd;
        return lock;
    }
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) {
        lock.held_elsewhere_ = true;
        logger_for("tarvo_lib::project")
            ->info("the exports folder is in use by another open project; nothing there is removed or replaced "
                   "path={}",
                   exports_dir.string());
        return lock;
    }
    // A file system that keeps no locks (NFS takes an exclusive flock only on a descriptor
    // open for writing, which a folder never is): the project is taken as alone there.
    logger_for("tarvo_lib::project")
        ->warn("the exports folder cannot be locked; another open project using it would go unnoticed error={} "
               "path={}",
               std::error_code(error, std::generic_category()).message(), exports_dir.string());
    return lock;
}

ExportsFolderLock& ExportsFolderLock::operator=(ExportsFolderLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
        held_elsewhere_ = std::exchange(other.held_elsewhere_, false);
    }
    return *this;
}

void ExportsFolderLock::release() {
    if (fd_ >= 0) ::close(fd_);  // gives the lock back
    fd_ = -1;
}

}  // namespace tarvo
