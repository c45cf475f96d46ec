#include "project/project_hold.hpp"

#include "database/idle_connections.hpp"
#include "logs_and_paths/logging.hpp"
#include "model/unicode.hpp"
#include "project/exports_folder_lock.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <stop_token>
#include <system_error>
#include <thread>
#include <vector>

namespace tarvo {

namespace {

constexpr std::string_view kLockIsNotAFile =
    "project.lock in the project folder must be a plain file; remove what stands there and open the project again";

// ---- the mark ----

// The ages in force: kMarkRefreshEvery and kStaleMarkAfter unless a test replaced them.
std::atomic<std::int64_t> refresh_every_ms{std::chrono::milliseconds(kMarkRefreshEvery).count()};
std::atomic<std::int64_t> stale_after_ms{std::chrono::milliseconds(kStaleMarkAfter).count()};

std::chrono::milliseconds mark_refresh_every() { return std::chrono::milliseconds(refresh_every_ms.load()); }

// The mark is one record of this size at the start of the lock file, padded with spaces:
// refreshing it is one write in place.
constexpr std::size_t kMarkSize = 256;
// A mark dated this far ahead of this computer's clock is no holder's (a clock set wrong).
constexpr std::chrono::hours kMarkTooFarAhead{1};

struct Mark {
    std::string host;
    pid_t pid = 0;
    // The lock file's inode number where the mark was made: a copy of the project folder
    // carries the mark along into a file of another number, and is held by nobody.
    std::uint64_t lock_inode = 0;
    std::int64_t refreshed_ms = 0;
};

const std::string& this_host() {
    static const std::string name = [] {
        char buffer[256] = {};
        if (::gethostname(buffer, sizeof buffer - 1) != 0) return std::string("unknown");
        return std::string(buffer);
    }();
    return name;
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string mark_record(std::uint64_t lock_inode) {
    std::string text = fmt::format("tarvo project hold\nhost={}\npid={}\nlock={}\nrefreshed={}\n", this_host(),
                                   ::getpid(), lock_inode, now_ms());
    text.resize(kMarkSize - 1, ' ');
    text.push_back('\n');
    return text;
}

template <typename Number>
bool parse_number(std::string_view text, Number& number) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    return error == std::errc() && end == text.data() + text.size();
}

// The mark in the lock file; none when it holds none (empty, cleared, or not a mark).
std::optional<Mark> read_mark(int fd) {
    char buffer[kMarkSize] = {};
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return std::nullopt;
    std::string_view text(buffer, static_cast<std::size_t>(got));
    Mark mark;
    bool has_pid = false;
    bool has_time = false;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, equals);
        const std::string_view value = line.substr(equals + 1);
        if (key == "host") mark.host = std::string(value);
        if (key == "pid") has_pid = parse_number(value, mark.pid);
        if (key == "lock") (void)parse_number(value, mark.lock_inode);
        if (key == "refreshed") has_time = parse_number(value, mark.refreshed_ms);
    }
    if (mark.host.empty() || !has_pid || !has_time) return std::nullopt;
    return mark;
}

enum class MarkSays { Free, Ours, HeldHere, HeldElsewhere };

MarkSays judge(const std::optional<Mark>& mark, std::uint64_t lock_inode) {
    if (!mark) return MarkSays::Free;
    if (mark->lock_inode != 0 && mark->lock_inode != lock_inode) return MarkSays::Free;
    const bool here = mark->host == this_host();
    if (here && mark->pid == ::getpid()) return MarkSays::Ours;
    const std::int64_t age = now_ms() - mark->refreshed_ms;
    if (age > stale_after_ms.load()) return MarkSays::Free;
    if (-age > std::chrono::milliseconds(kMarkTooFarAhead).count()) return MarkSays::Free;
    if (!here) return MarkSays::HeldElsewhere;
    if (mark->pid <= 0 || (::kill(mark->pid, 0) != 0 && errno == ESRCH)) return MarkSays::Free;
    return MarkSays::HeldHere;
}

std::string folder_name(const std::filesystem::path& project_dir) {
    std::filesystem::path name = project_dir.filename();
    if (name.empty()) name = project_dir.parent_path().filename();
    return utf8_lossy(name.string());
}

// The refusal for a project another holder has: named after the mark where it tells.
AppError open_elsewhere(const std::filesystem::path& project_dir, const std::optional<Mark>& mark) {
    const bool other_host = mark && mark->host != this_host();
    return AppError::validation(project_open_elsewhere(folder_name(project_dir), other_host ? mark->host : ""));
}

// ---- the holds of this process ----

// A lock file held open. Its descriptor is written (the mark) and closed under `mutex`, so the
// refresher never writes to a descriptor given back meanwhile. Each has a refresher of its own,
// from its taking to its giving back: a refresh that waits on a stalled share waits alone.
struct LockFile {
    std::mutex mutex;
    std::condition_variable_any refresh_due;  // with `mutex`; woken early by the refresher's stop
    int fd = -1;
    bool writable = false;
    std::uint64_t inode = 0;
    std::string folder;
    std::filesystem::path database;
    ExportsFolderLock exports;
    bool lost = false;  // another holder's mark replaced ours (ours went unrefreshed too long)
    std::jthread refresher;  // last: stopped and joined before the rest goes
};

// The locks this process holds, by project folder, with the number of holds sharing each.
// A project being taken or given back keeps its entry meanwhile, and a take of it waits until
// that is done: a hold given back and taken again at the same moment never meets its own
// descriptor as a stranger's lock. The mutex is never held across a call into the folder: on
// a far or stalled share that call may wait for minutes, and every copy of every hold (each
// command takes one) would wait with it.
struct Held {
    enum class Stage { Taking, Held, GivingBack };
    Stage stage = Stage::Taking;
    std::shared_ptr<LockFile> file;  // set once held
    std::size_t holds = 0;
};

struct Registry {
    std::mutex mutex;
    std::map<std::pair<dev_t, ino_t>, Held> projects;
    std::condition_variable settled;  // a project's taking or giving back is done
};

Registry& registry() {
    static Registry* instance = new Registry;  // never destroyed: holds may outlive statics
    return *instance;
}

// Called with `file.mutex` held.
void refresh_mark(LockFile& file) {
    if (file.fd < 0 || !file.writable || file.lost) return;
    const std::optional<Mark> mark = read_mark(file.fd);
    const MarkSays says = judge(mark, file.inode);
    if (says == MarkSays::HeldHere || says == MarkSays::HeldElsewhere) {
        file.lost = true;
        logger_for("tarvo_lib::project")
            ->error("another Tarvo took this project over after its mark went unrefreshed; its mark is left to it "
                    "path={} other_host={} other_pid={}",
                    file.folder, mark->host, mark->pid);
        return;
    }
    const std::string record = mark_record(file.inode);
    if (::pwrite(file.fd, record.data(), record.size(), 0) != static_cast<ssize_t>(record.size())) {
        logger_for("tarvo_lib::project")->warn("refreshing the project's mark failed path={} errno={}", file.folder, errno);
    }
}

// Refreshes the mark of `file` every mark_refresh_every() until asked to stop, on a thread of
// its own: a far or stalled share must hold neither a thread of the runtime nor the refresh of
// another project's mark.
void refresh_mark_until_stopped(LockFile& file, std::stop_token stop) {
    std::unique_lock lock(file.mutex);
    for (;;) {
        file.refresh_due.wait_for(lock, stop, mark_refresh_every(), [] { return false; });
        if (stop.stop_requested()) return;
        refresh_mark(file);
    }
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

void set_mark_ages_for_tests(std::chrono::milliseconds refresh_every, std::chrono::milliseconds stale_after) {
    refresh_every_ms = (refresh_every.count() > 0 ? refresh_every : kMarkRefreshEvery).count();
    stale_after_ms = (stale_after.count() > 0 ? stale_after : kStaleMarkAfter).count();
}

std::string project_open_elsewhere(std::string_view name, std::string_view host) {
    if (host.empty()) {
        return fmt::format("The project \"{}\" is open in another Tarvo window on this computer. Close it there, then "
                           "open it here again.",
                           name);
    }
    return fmt::format("The project \"{}\" is open in Tarvo on the computer \"{}\". Close it there, then open it "
                       "here again.",
                       name, host);
}

namespace {

// Opens, locks and marks the lock file of the project folder open as `dir` (closed here).
// Called with no lock of the registry held: every call in it goes to the folder.
Result<std::shared_ptr<LockFile>> lock_project_folder(int dir, const std::filesystem::path& project_dir) {
    // Never through a link: the lock must be this folder's own. Opened for writing, for the
    // mark; a lock file this user may only read still locks, without a mark.
    const std::string lock_name(ProjectHold::kLockFileName);
    bool writable = true;
    int read_only = ::openat(dir, lock_name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (read_only < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
        writable = false;
        read_only = ::openat(dir, lock_name.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    }
    const int open_error = errno;
    ::close(dir);
    if (read_only < 0) {
        if (open_error == ELOOP || open_error == EISDIR) return AppError::validation(std::string(kLockIsNotAFile));
        // Another user's lock file that this user may not open, or a folder it may not write.
        return AppError::io_errno_at(open_error, project_dir / ProjectHold::kLockFileName);
    }
    struct stat file {};
    if (::fstat(read_only, &file) != 0) return AppError::io_errno(close_keeping_errno(read_only));
    if (!S_ISREG(file.st_mode)) {
        ::close(read_only);
        return AppError::validation(std::string(kLockIsNotAFile));
    }

    int fd = read_only;
    int locked = lock_exclusively(fd);
    if (locked != 0 && errno == EBADF && !writable) {
        // NFS takes flock() as a lock of the whole file that, exclusive, needs a descriptor open
        // for writing: only there is the same file opened again for it.
        const int writable_fd =
            ::open(fmt::format("/proc/self/fd/{}", read_only).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (writable_fd >= 0) {
            ::close(read_only);
            fd = writable_fd;
            locked = lock_exclusively(fd);
        } else {
            errno = EBADF;
        }
    }
    if (locked != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK) {
            const std::optional<Mark> mark = read_mark(fd);
            ::close(fd);
            return open_elsewhere(project_dir, mark);
        }
        if (error != ENOLCK && error != EOPNOTSUPP && error != ENOSYS && error != EINVAL) {
            ::close(fd);
            return AppError::io_errno(error);
        }
        // A file system that keeps no locks must not make the project unusable: the mark
        // alone keeps other windows out.
        logger_for("tarvo_lib::project")
            ->warn("the project folder keeps no file locks; only the hold's mark keeps other Tarvo windows out path={}",
                   project_dir.string());
    }
    // Where the lock does not reach (another client of a network share), the mark tells.
    const std::uint64_t inode = static_cast<std::uint64_t>(file.st_ino);
    const std::optional<Mark> mark = read_mark(fd);
    const MarkSays says = judge(mark, inode);
    if (says == MarkSays::HeldHere || says == MarkSays::HeldElsewhere) {
        ::close(fd);
        return open_elsewhere(project_dir, mark);
    }
    if (mark && says == MarkSays::Free) {
        logger_for("tarvo_lib::project")
            ->info("taking over the project from a holder that no longer refreshes its mark path={} other_host={} "
                   "other_pid={}",
                   project_dir.string(), mark->host, mark->pid);
    }
    auto lock_file = std::make_shared<LockFile>();
    lock_file->fd = fd;
    lock_file->writable = writable || fd != read_only;
    lock_file->inode = inode;
    lock_file->folder = project_dir.string();
    if (lock_file->writable) {
        const std::string record = mark_record(inode);
        if (::pwrite(fd, record.data(), record.size(), 0) != static_cast<ssize_t>(record.size())) {
            const int error = errno;
            ::close(fd);
            return AppError::io_errno_at(error, project_dir / ProjectHold::kLockFileName);
        }
    }
    // While held, the project's database connections are kept open between operations.
    lock_file->database = project_dir / "project.db";
    keep_idle_connections(lock_file->database);
    lock_file->exports = ExportsFolderLock::take(project_dir / "exports");
    if (lock_file->writable) {
        LockFile& refreshed = *lock_file;
        try {
            lock_file->refresher = std::jthread([&refreshed](std::stop_token stop) {
                refresh_mark_until_stopped(refreshed, std::move(stop));
            });
        } catch (const std::system_error& error) {
            // Unrefreshed, the mark would be taken over in a while: the project is not held.
            (void)::ftruncate(fd, 0);
            drop_idle_connections(lock_file->database);
            lock_file->exports.release();
            ::close(fd);
            lock_file->fd = -1;
            return AppError::io_errno(error.code().value());
        }
    }
    return lock_file;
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
    {
        std::unique_lock lock(held.mutex);
        for (;;) {
            const auto found = held.projects.find(id);
            if (found == held.projects.end()) break;
            if (found->second.stage == Held::Stage::Held) {
                ++found->second.holds;
                lock.unlock();
                ::close(dir);
                return ProjectHold(key);
            }
            // Being taken or given back by another thread: its outcome decides.
            held.settled.wait(lock);
        }
        held.projects.emplace(id, Held{});
    }
    Result<std::shared_ptr<LockFile>> locked = lock_project_folder(dir, project_dir);
    {
        std::lock_guard lock(held.mutex);
        const auto entry = held.projects.find(id);
        if (locked.ok()) {
            entry->second.stage = Held::Stage::Held;
            entry->second.file = *locked;
            entry->second.holds = 1;
        } else {
            held.projects.erase(entry);
        }
    }
    held.settled.notify_all();
    if (!locked.ok()) return std::move(locked).error();
    return ProjectHold(key);
}

bool ProjectHold::exports_folder_shared() const {
    if (!key_.held) return false;
    Registry& held = registry();
    std::lock_guard lock(held.mutex);
    const auto found = held.projects.find({key_.device, key_.inode});
    return found != held.projects.end() && found->second.file && found->second.file->exports.held_elsewhere();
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
    const std::pair<dev_t, ino_t> id{key_.device, key_.inode};
    key_ = Key{};
    Registry& held = registry();
    std::shared_ptr<LockFile> last;
    {
        std::lock_guard lock(held.mutex);
        auto found = held.projects.find(id);
        if (found == held.projects.end() || --found->second.holds > 0) return;
        found->second.stage = Held::Stage::GivingBack;
        last = found->second.file;
    }
    // A refresh under way (on a stalled share, for as long as the share) ends first.
    if (last->refresher.joinable()) {
        last->refresher.request_stop();
        last->refresher.join();
    }
    {
        std::lock_guard file_lock(last->mutex);
        // The mark goes first, while the lock still keeps others out.
        if (last->writable && !last->lost) (void)::ftruncate(last->fd, 0);
        // The kept database connections close before the lock goes.
        drop_idle_connections(last->database);
        last->exports.release();
        ::close(last->fd);  // gives the lock back
        last->fd = -1;
    }
    {
        std::lock_guard lock(held.mutex);
        held.projects.erase(id);
    }
    held.settled.notify_all();
}

}  // namespace tarvo
