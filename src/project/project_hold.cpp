#include "project/project_hold.hpp"

#include "logs_and_paths/logging.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>

namespace tarvo {

namespace {

constexpr std::string_view kLockIsNotAFile =
    "project.lock in the project folder must be a plain file; remove what stands there and open the project again";

// The locks this process holds, by project folder, with the number of holds sharing each.
// Taking, sharing and giving back all happen under one mutex, so a hold given back and taken
// again at the same moment never meets its own descriptor as a stranger's lock.
struct Held {
    int fd = -1;
    std::size_t holds = 0;
};

struct Registry {
    std::mutex mutex;
    std::map<std::pair<dev_t, ino_t>, Held> projects;
};

Registry& registry() {
    static Registry* instance = new Registry;  // never destroyed: holds may outlive statics
    return *instance;
}

int lock_exclusively(int fd) {
    int locked = 0;
    do {
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    return locked;
}

int close_keeping_errno(int fd) {
    const int saved = errno;
    ::close(fd);
    return saved;
}

}  // namespace

Result<ProjectHold> ProjectHold::take(const std::filesystem::path& project_dir) {
    const int dir = ::open(project_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return AppError::io_errno_at(errno, project_dir);
    struct stat folder {};
    if (::fstat(dir, &folder) != 0) return AppError::io_errno(close_keeping_errno(dir));
    const std::pair<dev_t, ino_t> id{folder.st_dev, folder.st_ino};
    const Key key{true, folder.st_dev, folder.st_ino};

    Registry& held = registry();
    std::lock_guard lock(held.mutex);
    if (auto found = held.projects.find(id); found != held.projects.end()) {
        ++found->second.holds;
        ::close(dir);
        return ProjectHold(key);
    }

    // Never through a link: the lock must be this folder's own. Opened for reading only (a
    // lock needs no more): a descriptor held open for writing would keep the disk from being
    // made read-only, or unmounted, for as long as the project is open.
    const int read_only = ::openat(dir, std::string(kLockFileName).c_str(),
                                   O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    const int open_error = errno;
    ::close(dir);
    if (read_only < 0) {
        if (open_error == ELOOP || open_error == EISDIR) return AppError::validation(std::string(kLockIsNotAFile));
        // Another user's lock file that this user may not open, or a folder it may not write.
        return AppError::io_errno_at(open_error, project_dir / kLockFileName);
    }
    struct stat file {};
    if (::fstat(read_only, &file) != 0) return AppError::io_errno(close_keeping_errno(read_only));
    if (!S_ISREG(file.st_mode)) {
        ::close(read_only);
        return AppError::validation(std::string(kLockIsNotAFile));
    }

    int fd = read_only;
    int locked = lock_exclusively(fd);
    if (locked != 0 && errno == EBADF) {
        // NFS takes flock() as a lock of the whole file that, exclusive, needs a descriptor open
        // for writing: only there is the same file opened again for it.
        const int writable = ::open(fmt::format("/proc/self/fd/{}", read_only).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (writable >= 0) {
            ::close(read_only);
            fd = writable;
            locked = lock_exclusively(fd);
        } else {
            errno = EBADF;
        }
    }
    if (locked != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK) {
            ::close(fd);
            return AppError::validation(std::string(kProjectOpenElsewhere));
        }
        if (error != ENOLCK && error != EOPNOTSUPP && error != ENOSYS && error != EINVAL) {
            ::close(fd);
            return AppError::io_errno(error);
        }
        // A file system that keeps no locks must not make the project unusable.
        logger_for("tarvo_lib::project")
            ->warn("the project folder keeps no file locks, so another Tarvo window could open it too path={}",
                   project_dir.string());
    }
    held.projects.emplace(id, Held{fd, 1});
    return ProjectHold(key);
}

ProjectHold::ProjectHold(const ProjectHold& other) : key_(other.key_) {
    if (!key_.held) return;
    Registry& held = registry();
    std::lock_guard lock(held.mutex);
    ++held.projects.at({key_.device, key_.inode}).holds;
}

ProjectHold& ProjectHold::operator=(const ProjectHold& other) {
    if (this != &other) {
        ProjectHold copy(other);
        *this = std::move(copy);
    }
    return *this;
}

ProjectHold& ProjectHold::operator=(ProjectHold&& other) noexcept {
    if (this != &other) {
        release();
        key_ = std::exchange(other.key_, Key{});
    }
    return *this;
}

void ProjectHold::release() {
    if (!key_.held) return;
    Registry& held = registry();
    std::lock_guard lock(held.mutex);
    auto found = held.projects.find({key_.device, key_.inode});
    if (found != held.projects.end() && --found->second.holds == 0) {
        ::close(found->second.fd);  // gives the lock back
        held.projects.erase(found);
    }
    key_ = Key{};
}

}  // namespace tarvo
