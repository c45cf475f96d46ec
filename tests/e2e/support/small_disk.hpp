// A small disk of the test's own: a tmpfs mounted for the test's lifetime on a fresh folder or on
// a folder the test names, which the test fills up or turns read-only under the program. The
// tests run as root; where mounting is not allowed the test is skipped and says why.
//
// A tmpfs turns read-only only while no file on it is open for writing, and the program keeps
// its database and its project's lock open while a project is open. A disk that must turn
// read-only under an open project is therefore seen through tarvo-share-passthrough
// (ReadOnlyTurn::WithFilesOpen), which refuses every change with EROFS when told, as a disk
// that the system turned read-only after an error does.
#pragma once

#include "support/share_mount.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarvo::testing {

namespace fs = std::filesystem;

// A file system of `megabytes` mounted on a fresh folder, or on a folder of the test's, for
// the test's lifetime.
class SmallDisk {
public:
    enum class ReadOnlyTurn { Remount, WithFilesOpen };

    SmallDisk(const std::string& name, int megabytes, ReadOnlyTurn turn = ReadOnlyTurn::Remount)
        : dir_(std::in_place, name), path_(dir_->path()) {
        mount_here(megabytes);
        if (mounted_ && turn == ReadOnlyTurn::WithFilesOpen) {
            share_.emplace(path_, ShareMount::Quirks{});
            if (!share_->mounted()) {
                why_ = share_->why();
                share_.reset();
                ::umount2(path_.c_str(), MNT_DETACH);
                mounted_ = false;
            }
        }
    }
    SmallDisk(int megabytes, fs::path at) : path_(std::move(at)) { mount_here(megabytes); }
    ~SmallDisk() {
        share_.reset();
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }
    const fs::path& path() const { return share_ ? share_->path() : path_; }

    std::uintmax_t free_bytes() const {
        struct statvfs info {};
        ::statvfs(path().c_str(), &info);
        return static_cast<std::uintmax_t>(info.f_bfree) * info.f_frsize;
    }

    // Takes all but `leave` bytes with a file of its own, as another program filling the disk.
    void fill_leaving(std::uintmax_t leave) {
        const int fd = ::open((path() / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        std::vector<char> block(64 * 1024, 'f');
        while (free_bytes() > leave) {
            const std::uintmax_t want = std::min<std::uintmax_t>(block.size(), free_bytes() - leave);
            if (::write(fd, block.data(), want) <= 0) break;
        }
        ::close(fd);
    }
    void remove_filler() { fs::remove(path() / "filler"); }

    // A file open for writing keeps the disk from turning read-only (EBUSY); FFmpeg always has
    // one open while it records, and closes it only for a moment between segments. So this
    // tries again until such a moment comes.
    void remount(bool read_only) {
        if (share_) {
            if (read_only) share_->turn_read_only();
            else share_->answer();
            return;
        }
        const unsigned long flags = MS_REMOUNT | (read_only ? MS_RDONLY : 0);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int result = -1;
        while ((result = ::mount("tmpfs", path().c_str(), "tmpfs", flags, nullptr)) != 0 && errno == EBUSY &&
               std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        ASSERT_EQ(result, 0) << std::strerror(errno);
    }

private:
    void mount_here(int megabytes) {
        const std::string options = "size=" + std::to_string(megabytes) + "m";
        mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
        if (!mounted_) why_ = std::strerror(errno);
    }

    std::optional<TempDir> dir_;
    fs::path path_;
    std::optional<ShareMount> share_;
    bool mounted_ = false;
    std::string why_;
};

}  // namespace tarvo::testing

#define REQUIRE_SMALL_DISK(disk)                                                                              \
    if (!(disk).mounted()) {                                                                                  \
        GTEST_SKIP() << "A tmpfs cannot be mounted here (" << (disk).why()                                    \
                     << "): these tests need to run as root where mounting is allowed to fill a disk for real"; \
    }
