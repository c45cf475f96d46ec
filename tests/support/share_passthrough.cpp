// tarvo-share-passthrough: a folder mounted again through FUSE, with the quirks of network
// shares that the program must live with. Every call is passed to the folder beneath.
//
//   tarvo-share-passthrough FOLDER MOUNTPOINT [options] [-o fuse-options]
//     --delay-ms=N       every call waits N ms first (a far share: one round trip per call);
//                        the kernel keeps names and attributes for 1 s, as a share client's
//                        attribute cache does
//     --no-cache         the kernel keeps no names or attributes: every look is a call
//     --no-size          statfs answers f_blocks = f_bfree = f_bavail = 0 (no size known)
//     --refuse-append    opening for append fails with EINVAL
//     --busy-open-files  removing or replacing a file that is open fails with EBUSY
//     --counts=FILE      FILE (made here) holds the number of calls of each kind, as
//                        `kCallKinds` 64-bit counters in that order, updated as they happen
//     --trace=FILE       FILE gets one line per call as it arrives: the milliseconds since the
//                        mount, the kind, the path, and the calling thread's id and name (to
//                        find which files a program asks for again and again, and who asks)
//     --control=FILE     the share's server, as FILE says at each call: missing or empty, it
//                        answers; "error N", every call fails with errno N (5: a server that is
//                        away, 110: a soft mount's timeout); "hang", every call waits until FILE
//                        says otherwise (a hard mount whose server is away); "hang NAME", only
//                        the calls on a path with a name that begins with NAME wait so (a call
//                        the test wants to catch in the middle of its work); "read-only", every
//                        call that would change something fails with EROFS and reads go on (a
//                        disk that turned read-only under files open for writing, which a
//                        remount cannot do while they are open)
//
// Locks: the file system keeps none of its own, so the kernel keeps flock and record locks
// per mount. Two mounts of one folder are two clients whose locks do not reach each other.
// Runs in the foreground until unmounted (umount MOUNTPOINT) or ended by a signal.
#define FUSE_USE_VERSION 31

#include <fuse3/fuse.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The kinds of calls counted, in the order of the counts file.
enum Call : std::size_t {
    kGetattr, kLookupDir, kOpen, kCreate, kRead, kWrite, kFsync, kRelease, kUnlink, kRename,
    kMkdir, kRmdir, kStatfs, kTruncate, kFallocate, kOther, kCallKinds
};

struct Options {
    char* delay_ms = nullptr;
    int no_size = 0;
    int refuse_append = 0;
    int busy_open_files = 0;
    int no_cache = 0;
    char* counts = nullptr;
    char* control = nullptr;
    char* trace = nullptr;
};

struct State {
    int root = -1;
    int delay_ms = 0;
    bool no_size = false;
    bool refuse_append = false;
    bool busy_open_files = false;
    bool no_cache = false;
    std::atomic<std::uint64_t>* counts = nullptr;
    std::string control;
    std::FILE* trace = nullptr;
    std::mutex trace_mutex;
    std::chrono::steady_clock::time_point mounted_at = std::chrono::steady_clock::now();
    std::mutex open_mutex;
    std::map<std::string, int> open_files;  // path -> open descriptors through this mount
};

State g;

#define OPTION(text, member) {text, offsetof(Options, member), 1}
const fuse_opt kOptionSpec[] = {
    {"--delay-ms=%s", offsetof(Options, delay_ms), 0},
    OPTION("--no-size", no_size),
    OPTION("--refuse-append", refuse_append),
    OPTION("--busy-open-files", busy_open_files),
    OPTION("--no-cache", no_cache),
    {"--counts=%s", offsetof(Options, counts), 0},
    {"--control=%s", offsetof(Options, control), 0},
    {"--trace=%s", offsetof(Options, trace), 0},
    FUSE_OPT_END,
};

// What the control file says now for a call on `path`: 0 to answer, an errno to fail with, -1
// to hang, -2 to refuse changes only.
constexpr int kHang = -1;
constexpr int kReadOnly = -2;
int server_state(const char* path) {
    if (g.control.empty()) return 0;
    const int fd = ::open(g.control.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[256] = {};
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0) return 0;
    if (std::strncmp(text, "hang ", 5) == 0) {
        // A name of the path begins with the one named.
        const std::string name = std::string("/") + (text + 5);
        return path != nullptr && std::strstr(path, name.c_str()) != nullptr ? kHang : 0;
    }
    if (std::strncmp(text, "hang", 4) == 0) return kHang;
    if (std::strncmp(text, "read-only", 9) == 0) return kReadOnly;
    if (std::strncmp(text, "error ", 6) == 0) return std::atoi(text + 6);
    return 0;
}

void trace(Call call, const char* path) {
    static constexpr const char* kNames[] = {"getattr", "readdir", "open",   "create", "read",     "write",
                                             "fsync",   "release", "unlink", "rename", "mkdir",    "rmdir",
                                             "statfs",  "truncate", "fallocate", "other"};
    static_assert(std::size(kNames) == kCallKinds);
    const auto since = std::chrono::steady_clock::now() - g.mounted_at;
    // Who asked: the calling thread and its name (ffmpeg, ffprobe or one of the program's).
    const pid_t caller = fuse_get_context()->pid;
    char name[32] = "?";
    if (const int fd = ::open(("/proc/" + std::to_string(caller) + "/comm").c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        const ssize_t got = ::read(fd, name, sizeof name - 1);
        ::close(fd);
        name[got > 0 ? got - 1 : 0] = '\0';
        if (got <= 0) std::strcpy(name, "?");
    }
    std::lock_guard lock(g.trace_mutex);
    std::fprintf(g.trace, "%lld %s %s %d %s\n",
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count()),
                 kNames[call], path != nullptr ? path : "-", static_cast<int>(caller), name);
    std::fflush(g.trace);
}

// A call arrives: counted, then held for the round trip; 0 to go on, else the call's answer.
// `changes` says whether the call would change what the share holds.
int arrive(Call call, const char* path, bool changes = false) {
    if (g.counts != nullptr) g.counts[call].fetch_add(1, std::memory_order_relaxed);
    if (g.trace != nullptr) trace(call, path);
    if (g.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(g.delay_ms));
    int state = server_state(path);
    while (state == kHang) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        state = server_state(path);
    }
    if (state == kReadOnly) return changes ? -EROFS : 0;
    return state > 0 ? -state : 0;
}

// Every call begins so: what the server answers before the call itself is made.
#define ARRIVE(call)                                      \
    do {                                                  \
        if (const int refused = arrive(call, path)) return refused; \
    } while (0)
// A call that changes what the share holds.
#define ARRIVE_TO_CHANGE(call)                                  \
    do {                                                        \
        if (const int refused = arrive(call, path, true)) return refused; \
    } while (0)

// The path beneath the root: "." for the root itself.
const char* rel(const char* path) {
    while (*path == '/') ++path;
    return *path == '\0' ? "." : path;
}

int result(int value) { return value < 0 ? -errno : value; }

bool is_open(const char* path) {
    std::lock_guard lock(g.open_mutex);
    auto found = g.open_files.find(path);
    return found != g.open_files.end() && found->second > 0;
}

void opened(const char* path) {
    std::lock_guard lock(g.open_mutex);
    ++g.open_files[path];
}

void closed(const char* path) {
    std::lock_guard lock(g.open_mutex);
    auto found = g.open_files.find(path);
    if (found != g.open_files.end() && --found->second <= 0) g.open_files.erase(found);
}

void* on_init(fuse_conn_info*, fuse_config* config) {
    config->use_ino = 1;
    config->nullpath_ok = 0;
    if (g.no_cache) {
        config->entry_timeout = 0;
        config->attr_timeout = 0;
        config->negative_timeout = 0;
    }
    return nullptr;
}

int on_getattr(const char* path, struct stat* info, fuse_file_info* file) {
    ARRIVE(kGetattr);
    if (file != nullptr) return result(::fstat(static_cast<int>(file->fh), info));
    return result(::fstatat(g.root, rel(path), info, AT_SYMLINK_NOFOLLOW));
}

int on_access(const char* path, int mask) {
    if (const int refused = arrive(kGetattr, path, (mask & W_OK) != 0)) return refused;
    return result(::faccessat(g.root, rel(path), mask, 0));
}

int on_readlink(const char* path, char* buffer, size_t size) {
    ARRIVE(kOther);
    const ssize_t got = ::readlinkat(g.root, rel(path), buffer, size - 1);
    if (got < 0) return -errno;
    buffer[got] = '\0';
    return 0;
}

int on_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
    ARRIVE(kLookupDir);
    const int fd = ::openat(g.root, rel(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -errno;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        const int error = errno;
        ::close(fd);
        return -error;
    }
    while (dirent* entry = ::readdir(dir)) {
        struct stat info {};
        info.st_ino = entry->d_ino;
        info.st_mode = static_cast<mode_t>(DTTOIF(entry->d_type));
        if (fill(buffer, entry->d_name, &info, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
    }
    ::closedir(dir);
    return 0;
}

int on_mkdir(const char* path, mode_t mode) {
    ARRIVE_TO_CHANGE(kMkdir);
    return result(::mkdirat(g.root, rel(path), mode));
}

int on_unlink(const char* path) {
    ARRIVE_TO_CHANGE(kUnlink);
    if (g.busy_open_files && is_open(path)) return -EBUSY;
    return result(::unlinkat(g.root, rel(path), 0));
}

int on_rmdir(const char* path) {
    ARRIVE_TO_CHANGE(kRmdir);
    return result(::unlinkat(g.root, rel(path), AT_REMOVEDIR));
}

int on_symlink(const char* target, const char* path) {
    ARRIVE_TO_CHANGE(kOther);
    return result(::symlinkat(target, g.root, rel(path)));
}

int on_rename(const char* from, const char* to, unsigned int flags) {
    if (const int refused = arrive(kRename, from, true)) return refused;
    if (g.busy_open_files && (is_open(from) || is_open(to))) return -EBUSY;
    return result(static_cast<int>(::renameat2(g.root, rel(from), g.root, rel(to), flags)));
}

int on_link(const char* from, const char* to) {
    if (const int refused = arrive(kOther, from, true)) return refused;
    return result(::linkat(g.root, rel(from), g.root, rel(to), 0));
}

int on_chmod(const char* path, mode_t mode, fuse_file_info* file) {
    ARRIVE_TO_CHANGE(kOther);
    if (file != nullptr) return result(::fchmod(static_cast<int>(file->fh), mode));
    return result(::fchmodat(g.root, rel(path), mode, 0));
}

int on_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* file) {
    ARRIVE_TO_CHANGE(kOther);
    if (file != nullptr) return result(::fchown(static_cast<int>(file->fh), uid, gid));
    return result(::fchownat(g.root, rel(path), uid, gid, AT_SYMLINK_NOFOLLOW));
}

int on_truncate(const char* path, off_t size, fuse_file_info* file) {
    ARRIVE_TO_CHANGE(kTruncate);
    if (file != nullptr) return result(::ftruncate(static_cast<int>(file->fh), size));
    const int fd = ::openat(g.root, rel(path), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return -errno;
    const int done = result(::ftruncate(fd, size));
    ::close(fd);
    return done;
}

int on_utimens(const char* path, const timespec times[2], fuse_file_info* file) {
    ARRIVE_TO_CHANGE(kOther);
    if (file != nullptr) return result(::futimens(static_cast<int>(file->fh), times));
    return result(::utimensat(g.root, rel(path), times, AT_SYMLINK_NOFOLLOW));
}

int open_flags(const fuse_file_info* file) { return (file->flags & ~O_NOFOLLOW) | O_CLOEXEC; }

int on_create(const char* path, mode_t mode, fuse_file_info* file) {
    ARRIVE_TO_CHANGE(kCreate);
    if (g.refuse_append && (file->flags & O_APPEND) != 0) return -EINVAL;
    const int fd = ::openat(g.root, rel(path), open_flags(file), mode);
    if (fd < 0) return -errno;
    file->fh = static_cast<std::uint64_t>(fd);
    opened(path);
    return 0;
}

int on_open(const char* path, fuse_file_info* file) {
    const bool writes = (file->flags & O_ACCMODE) != O_RDONLY || (file->flags & O_TRUNC) != 0;
    if (const int refused = arrive(kOpen, path, writes)) return refused;
    if (g.refuse_append && (file->flags & O_APPEND) != 0) return -EINVAL;
    const int fd = ::openat(g.root, rel(path), open_flags(file));
    if (fd < 0) return -errno;
    file->fh = static_cast<std::uint64_t>(fd);
    opened(path);
    return 0;
}

int on_read(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info* file) {
    ARRIVE(kRead);
    const ssize_t got = ::pread(static_cast<int>(file->fh), buffer, size, offset);
    return got < 0 ? -errno : static_cast<int>(got);
}

int on_write(const char* path, const char* buffer, size_t size, off_t offset, fuse_file_info* file) {
    ARRIVE_TO_CHANGE(kWrite);
    const ssize_t put = ::pwrite(static_cast<int>(file->fh), buffer, size, offset);
    return put < 0 ? -errno : static_cast<int>(put);
}

int on_statfs(const char* path, struct statvfs* info) {
    ARRIVE(kStatfs);
    if (::fstatvfs(g.root, info) != 0) return -errno;
    if (g.no_size) {
        info->f_blocks = 0;
        info->f_bfree = 0;
        info->f_bavail = 0;
    }
    return 0;
}

int on_flush(const char* path, fuse_file_info* file) {
    ARRIVE(kOther);
    // Closing a duplicate gives the file's state (errors of delayed writes) as a close would.
    return result(::close(::dup(static_cast<int>(file->fh))));
}

int on_release(const char* path, fuse_file_info* file) {
    (void)arrive(kRelease, path);
    ::close(static_cast<int>(file->fh));
    if (path != nullptr) closed(path);
    return 0;
}

int on_fsync(const char* path, int data_only, fuse_file_info* file) {
    ARRIVE(kFsync);
    const int fd = static_cast<int>(file->fh);
    return result(data_only != 0 ? ::fdatasync(fd) : ::fsync(fd));
}

int on_fallocate(const char* path, int mode, off_t offset, off_t length, fuse_file_info* file) {
    ARRIVE_TO_CHANGE(kFallocate);
    // As many shares: no fallocate, so posix_fallocate falls back to writing the file itself.
    (void)mode;
    (void)offset;
    (void)length;
    (void)file;
    return -EOPNOTSUPP;
}

fuse_operations operations() {
    fuse_operations ops {};
    ops.init = on_init;
    ops.getattr = on_getattr;
    ops.access = on_access;
    ops.readlink = on_readlink;
    ops.readdir = on_readdir;
    ops.mkdir = on_mkdir;
    ops.unlink = on_unlink;
    ops.rmdir = on_rmdir;
    ops.symlink = on_symlink;
    ops.rename = on_rename;
    ops.link = on_link;
    ops.chmod = on_chmod;
    ops.chown = on_chown;
    ops.truncate = on_truncate;
    ops.utimens = on_utimens;
    ops.create = on_create;
    ops.open = on_open;
    ops.read = on_read;
    ops.write = on_write;
    ops.statfs = on_statfs;
    ops.flush = on_flush;
    ops.release = on_release;
    ops.fsync = on_fsync;
    ops.fallocate = on_fallocate;
    return ops;
}

std::atomic<std::uint64_t>* map_counts(const char* path) {
    const int fd = ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    const std::size_t bytes = kCallKinds * sizeof(std::uint64_t);
    if (::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
        ::close(fd);
        return nullptr;
    }
    void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (memory == MAP_FAILED) return nullptr;
    return static_cast<std::atomic<std::uint64_t>*>(memory);
}

}  // namespace

int main(int argc, char** argv) {
    fuse_args args = FUSE_ARGS_INIT(argc, argv);
    Options options;
    if (fuse_opt_parse(&args, &options, kOptionSpec, nullptr) != 0) return 2;
    // The first free argument is the folder beneath; the rest go to FUSE.
    std::vector<char*> rest;
    const char* folder = nullptr;
    for (int i = 0; i < args.argc; ++i) {
        if (i > 0 && folder == nullptr && args.argv[i][0] != '-') {
            folder = args.argv[i];
            continue;
        }
        rest.push_back(args.argv[i]);
    }
    if (folder == nullptr) {
        std::fprintf(stderr, "usage: %s FOLDER MOUNTPOINT [--delay-ms=N] [--no-size] [--refuse-append] "
                             "[--busy-open-files] [--no-cache] [--counts=FILE] [--control=FILE] [--trace=FILE]\n", argv[0]);
        return 2;
    }
    g.root = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (g.root < 0) {
        std::perror(folder);
        return 1;
    }
    g.delay_ms = options.delay_ms != nullptr ? std::atoi(options.delay_ms) : 0;
    g.no_size = options.no_size != 0;
    g.refuse_append = options.refuse_append != 0;
    g.busy_open_files = options.busy_open_files != 0;
    g.no_cache = options.no_cache != 0;
    if (options.control != nullptr) g.control = options.control;
    if (options.trace != nullptr) {
        g.trace = std::fopen(options.trace, "we");
        if (g.trace == nullptr) {
            std::perror(options.trace);
            return 1;
        }
    }
    if (options.counts != nullptr) {
        g.counts = map_counts(options.counts);
        if (g.counts == nullptr) {
            std::perror(options.counts);
            return 1;
        }
    }
    // Foreground; the kernel checks permissions as on the folder beneath; every user may look.
    rest.push_back(const_cast<char*>("-f"));
    rest.push_back(const_cast<char*>("-o"));
    rest.push_back(const_cast<char*>("default_permissions,allow_other,fsname=tarvo-share,subtype=share"));
    rest.push_back(nullptr);
    const fuse_operations ops = operations();
    const int status = fuse_main(static_cast<int>(rest.size() - 1), rest.data(), &ops, nullptr);
    fuse_opt_free_args(&args);
    return status;
}
