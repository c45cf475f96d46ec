// A folder mounted again through tarvo-share-passthrough, with a network share's quirks, for
// the life of the value. Two ShareMounts of one folder are two clients of one share whose
// locks do not reach each other.
//
//     TempDir server("share");
//     ShareMount share(server.path(), {.delay_ms = 20, .no_size = true});
//     if (!share.mounted()) GTEST_SKIP() << share.why();
//     ... record into share.path() ...
//     share.calls()[ShareMount::kGetattr]
//     share.fail_with(EIO);   // the server went away
//
// It needs root (or fusermount3), /dev/fuse and the passthrough built beside the tests;
// where any is missing it is not mounted and `why()` says what is missing. Header-only so that
// benchmarks can use it too.
#pragma once

#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tarvo::testing {

class ShareMount {
public:
    struct Quirks {
        int delay_ms = 0;              // every call waits this long first
        bool no_cache = false;         // the kernel keeps no names or attributes (else 1 s)
        bool no_size = false;          // statfs reports no size (f_blocks = 0)
        bool refuse_append = false;    // opening for append fails (EINVAL)
        bool busy_open_files = false;  // removing or replacing an open file fails (EBUSY)
        std::filesystem::path trace;   // gets one line per call: time, kind and path
    };

    // The kinds of calls counted, in the passthrough's order.
    enum Call : std::size_t {
        kGetattr, kLookupDir, kOpen, kCreate, kRead, kWrite, kFsync, kRelease, kUnlink, kRename,
        kMkdir, kRmdir, kStatfs, kTruncate, kFallocate, kOther, kCallKinds
    };
    using Counts = std::array<std::uint64_t, kCallKinds>;

    ShareMount(const std::filesystem::path& folder, Quirks quirks) : dir_("share-mount"), path_(dir_.path() / "mnt") {
        const std::filesystem::path binary = std::filesystem::path(TARVO_BINARY_DIR) / "tarvo-share-passthrough";
        if (::access("/dev/fuse", R_OK | W_OK) != 0) {
            why_ = "FUSE cannot mount here: /dev/fuse is missing or not usable by this user";
            return;
        }
        if (::access(binary.c_str(), X_OK) != 0) {
            why_ = "FUSE cannot mount here: tarvo-share-passthrough was not built (libfuse3-dev missing)";
            return;
        }
        std::filesystem::create_directories(path_);
        counts_file_ = dir_.path() / "calls";
        control_file_ = dir_.path() / "server";
        std::vector<std::string> args = {binary.string(), folder.string(), path_.string(),
                                         "--counts=" + counts_file_.string(), "--control=" + control_file_.string()};
        if (quirks.delay_ms > 0) args.push_back("--delay-ms=" + std::to_string(quirks.delay_ms));
        if (quirks.no_size) args.emplace_back("--no-size");
        if (quirks.no_cache) args.emplace_back("--no-cache");
        if (quirks.refuse_append) args.emplace_back("--refuse-append");
        if (quirks.busy_open_files) args.emplace_back("--busy-open-files");
        if (!quirks.trace.empty()) args.push_back("--trace=" + quirks.trace.string());
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        const std::string log = (dir_.path() / "passthrough.log").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            pid_ = -1;
            why_ = "FUSE cannot mount here: tarvo-share-passthrough could not be started";
            return;
        }
        // Mounted once the folder is a FUSE file system; the process ending first means it could not.
        constexpr long kFuseMagic = 0x65735546;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < give_up) {
            struct statfs info {};
            if (::statfs(path_.c_str(), &info) == 0 && info.f_type == kFuseMagic) {
                mounted_ = true;
                break;
            }
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!mounted_) why_ = "FUSE cannot mount here (see " + log + ")";
    }

    ~ShareMount() { unmount(); }
    ShareMount(const ShareMount&) = delete;
    ShareMount& operator=(const ShareMount&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& child) const { return path_ / child; }

    // The calls that reached the share so far, by kind.
    Counts calls() const {
        Counts counts{};
        const int fd = ::open(counts_file_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return counts;
        if (::pread(fd, counts.data(), sizeof(counts), 0) != static_cast<ssize_t>(sizeof(counts))) counts = {};
        ::close(fd);
        return counts;
    }
    static std::uint64_t total(const Counts& counts) {
        std::uint64_t sum = 0;
        for (std::uint64_t count : counts) sum += count;
        return sum;
    }

    // The share's server from now on: answers, fails every call with `error` (EIO: away;
    // ETIMEDOUT: a soft mount gave up), or lets every call wait (a hard mount, server away).
    void answer() { say(""); }
    void fail_with(int error) { say("error " + std::to_string(error)); }
    void hang() { say("hang"); }
    // Only the calls on a path with a name that begins with `name` wait ("project.db" catches
    // the database and its journal).
    void hang_calls_on(const std::string& name) { say("hang " + name); }
    // Every change fails with EROFS while reads go on: a disk that turned read-only under
    // files open for writing (ext4's errors=remount-ro, a share exported read-only again).
    void turn_read_only() { say("read-only"); }

    // Unmounts (lazily: files still open there stay usable by their holders) and ends the
    // passthrough.
    void unmount() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
        mounted_ = false;
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            int status = 0;
            while (::waitpid(pid_, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > give_up) {
                    ::kill(pid_, SIGKILL);
                    ::waitpid(pid_, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            pid_ = -1;
        }
    }

private:
    void say(const std::string& text) {
        const std::filesystem::path next = control_file_.string() + ".next";
        {
            std::ofstream out(next, std::ios::trunc);
            out << text;
        }
        std::filesystem::rename(next, control_file_);
    }

    TempDir dir_;
    std::filesystem::path path_;
    std::filesystem::path counts_file_;
    std::filesystem::path control_file_;
    pid_t pid_ = -1;
    bool mounted_ = false;
    std::string why_;
};

}  // namespace tarvo::testing
