// An ext4 file system on a loop device of its own, mounted on a fresh folder for the life of
// the value: a real disk that a test can cut off (as a power loss or a pulled cable does),
// take away from under the program, bring back, and slow down with the block-I/O controller.
//
//     LoopDisk disk("power-loss", 64);
//     if (!disk.mounted()) GTEST_SKIP() << disk.why();
//     ... record into disk.path() ...
//     disk.shut_down(LoopDisk::Flush::None);  // the disk stops taking anything, the journal unflushed
//     disk.unmount_lazily();                   // as the system does with a disk that went away
//     ... end the program that held files there ...
//     disk.mount_again();                      // what reached the disk, as after the power came back
//
// It needs root, /dev/loop-control and mkfs.ext4; where any is missing it is not mounted and
// `why()` says what is missing. Header-only so that benchmarks can use it too.
#pragma once

#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <linux/types.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace tarvo::testing {

class LoopDisk {
public:
    // What the shut-down writes out first: nothing (a power loss: what the journal holds and
    // was not yet committed is lost) or the journal (a disk pulled after its last commit).
    enum class Flush { None, Journal };

    struct WriteCounts {
        std::uint64_t writes = 0;  // write requests the device completed
        std::uint64_t bytes = 0;
    };

    // A file system of `megabytes`, mounted with `options` ("sync", say; empty for none).
    LoopDisk(const std::string& name, int megabytes, std::string options = {})
        : dir_(name), image_(dir_.path() / "disk.img"), path_(dir_.path() / "mnt"), options_(std::move(options)) {
        if (::geteuid() != 0) {
            why_ = "a loop device needs root";
            return;
        }
        if (::access("/dev/loop-control", F_OK) != 0) {
            why_ = "this machine has no /dev/loop-control";
            return;
        }
        std::filesystem::create_directories(path_);
        {
            std::ofstream image(image_, std::ios::binary);
        }
        std::filesystem::resize_file(image_, static_cast<std::uintmax_t>(megabytes) << 20);
        // No lazy initialisation: its background writes would be counted as the program's.
        const std::string mkfs = "mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 '" + image_.string() +
                                 "' >/dev/null 2>&1";
        if (std::system(mkfs.c_str()) != 0) {
            why_ = "mkfs.ext4 could not make a file system here";
            return;
        }
        attach_and_mount();
    }

    ~LoopDisk() {
        unthrottle();
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
        detach_device();
    }
    LoopDisk(const LoopDisk&) = delete;
    LoopDisk& operator=(const LoopDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }
    const std::filesystem::path& path() const { return path_; }
    // "/dev/loopN" while attached.
    const std::string& device() const { return device_; }

    // Stops the file system at once: every later access fails with an I/O error, and nothing
    // that did not reach the device by now ever will.
    bool shut_down(Flush flush) {
        // EXT4_IOC_SHUTDOWN and its flags, as <linux/ext4.h> would give them (not every
        // system ships that header).
        constexpr unsigned long kShutdown = _IOR('X', 125, __u32);
        __u32 flags = flush == Flush::None ? 2 /* NOLOGFLUSH */ : 1 /* LOGFLUSH */;
        const int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return false;
        const bool done = ::ioctl(fd, kShutdown, &flags) == 0;
        ::close(fd);
        return done;
    }

    // Takes the mount away while files are still open there, as the system does with a disk
    // that went away. The device stays attached until the last of them is closed.
    void unmount_lazily() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
        mounted_ = false;
    }

    // Once nothing holds a file of the old mount any more: the device is attached afresh and
    // the file system mounted again at the same place, holding what had reached the device.
    // False (and why() says it) when that could not be done within `limit`.
    bool mount_again(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        if (mounted_) unmount_lazily();
        const auto give_up = std::chrono::steady_clock::now() + limit;
        while (!detach_device()) {
            if (std::chrono::steady_clock::now() > give_up) {
                why_ = "the loop device stayed busy";
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        attach_and_mount();
        return mounted_;
    }

    // The same file system mounted again at the same place from another loop device, as a USB
    // disk plugged in again or a mount made again gives it: another device number, the same
    // inodes, times and contents. False (and why() says it) when that could not be done.
    bool mount_on_another_device() {
        if (mounted_) ::umount2(path_.c_str(), 0);
        mounted_ = false;
        // The new device is attached while the old one still holds its number.
        const std::string old_device = device_;
        attach_and_mount();
        if (!mounted_) return false;
        const std::string new_device = device_;
        device_ = old_device;
        const bool detached = detach_device();
        device_ = new_device;
        if (!detached) why_ = "the first loop device stayed busy";
        return detached;
    }

    // Limits what the device takes, for every process (the root group of the block-I/O
    // controller, version 1); 0 lifts a limit. False where the controller is not there.
    bool throttle(std::uint64_t write_bytes_per_second, std::uint64_t writes_per_second) {
        if (device_.empty()) return false;
        const bool bytes = write_rule("blkio.throttle.write_bps_device", write_bytes_per_second);
        const bool writes = write_rule("blkio.throttle.write_iops_device", writes_per_second);
        throttled_ = throttled_ || bytes || writes;
        return bytes && writes;
    }

    void unthrottle() {
        if (!throttled_) return;
        write_rule("blkio.throttle.write_bps_device", 0);
        write_rule("blkio.throttle.write_iops_device", 0);
        throttled_ = false;
    }

    // What the device has written since it was attached (the kernel's own count).
    WriteCounts written() const {
        WriteCounts counts;
        if (device_.empty()) return counts;
        std::ifstream in("/sys/block/" + std::filesystem::path(device_).filename().string() + "/stat");
        std::array<std::uint64_t, 8> fields{};
        for (auto& field : fields) in >> field;
        counts.writes = fields[4];
        counts.bytes = fields[6] * 512;
        return counts;
    }

private:
    static std::string command_output(const std::string& command) {
        std::string out;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            std::array<char, 256> buffer{};
            while (std::fgets(buffer.data(), static_cast<int>(buffer.size()), pipe)) out += buffer.data();
            ::pclose(pipe);
        }
        while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
        return out;
    }

    void attach_and_mount() {
        device_ = command_output("losetup --find --show '" + image_.string() + "' 2>/dev/null");
        if (device_.rfind("/dev/loop", 0) != 0) {
            why_ = "no loop device could be attached";
            device_.clear();
            return;
        }
        const char* data = options_.empty() ? nullptr : options_.c_str();
        if (::mount(device_.c_str(), path_.c_str(), "ext4", 0, data) != 0) {
            why_ = std::string("the loop device could not be mounted: ") + std::strerror(errno);
            detach_device();
            return;
        }
        mounted_ = true;
    }

    // True once no device is attached.
    bool detach_device() {
        if (device_.empty()) return true;
        if (std::system(("losetup -d '" + device_ + "' >/dev/null 2>&1").c_str()) != 0) return false;
        // losetup -d only asks: the device goes once its last user is gone.
        const std::string backing = "/sys/block/" + std::filesystem::path(device_).filename().string() + "/loop";
        for (int i = 0; i < 200 && std::filesystem::exists(backing); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (std::filesystem::exists(backing)) return false;
        device_.clear();
        return true;
    }

    bool write_rule(const char* file, std::uint64_t value) const {
        struct stat info {};
        if (::stat(device_.c_str(), &info) != 0) return false;
        std::ofstream rule(std::string("/sys/fs/cgroup/blkio/") + file);
        if (!rule) return false;
        rule << major(info.st_rdev) << ':' << minor(info.st_rdev) << ' ' << value << '\n';
        rule.flush();
        return static_cast<bool>(rule);
    }

    TempDir dir_;
    std::filesystem::path image_;
    std::filesystem::path path_;
    std::string options_;
    std::string device_;
    bool mounted_ = false;
    bool throttled_ = false;
    std::string why_;
};

}  // namespace tarvo::testing
