#include "recording/recording_storage.hpp"

#include "project/project_paths.hpp"
#include "recording/waits.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

// g++ 12 mistakes Asio's recycling frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarvo {

namespace fs = std::filesystem;

fs::path recording_reserve_path(const fs::path& root_dir) {
    return root_dir / "temp" / std::string(kRecordingReserveFileName);
}

namespace {

// Allocated, not merely sized: a sparse file would give nothing back. Where the file system
// cannot allocate (network shares), the zeros are written in large writes: posix_fallocate's
// own fallback writes one byte per block, a round trip each on a far share.
bool allocate(int fd, std::size_t bytes) {
    if (::fallocate(fd, 0, 0, static_cast<off_t>(bytes)) == 0) return true;
    if (errno != EOPNOTSUPP && errno != ENOSYS) return false;
    constexpr std::size_t kChunk = 1u << 20;
    const std::unique_ptr<char[]> zeros(new char[std::min(bytes, kChunk)]());
    for (std::size_t done = 0; done < bytes;) {
        const std::size_t size = std::min(bytes - done, kChunk);
        const ssize_t written = ::pwrite(fd, zeros.get(), size, static_cast<off_t>(done));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        done += static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

RecordingReserve::RecordingReserve(fs::path root_dir) : file_(recording_reserve_path(root_dir)) {
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    held_ = allocate(fd, kRecordingReserveBytes);
    ::close(fd);
    if (!held_) ::unlink(file_.c_str());
}

RecordingReserve::~RecordingReserve() { release(); }

void RecordingReserve::release() {
    if (!held_) return;
    held_ = false;
    ::unlink(file_.c_str());
}

namespace {

// True when both lie on one file system: a write tested in one tells for the other.
bool same_file_system(const fs::path& a, const fs::path& b) {
    struct stat first {};
    struct stat second {};
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev;
}

std::optional<StorageFault> storage_fault_of(const fs::path& root_dir, bool test_write) {
    const fs::path recording = recording_folder(root_dir);
    if (auto fault = storage_fault(recording, kRecordingRoomFloorBytes, test_write)) {
        // A disk that is gone is named by the project's folder, the one the user opens again.
        // The project's folder is looked at only then: on a network share every look is a
        // round trip, and storage_fault looks at it below anyway.
        if (fault->problem == StorageProblem::Unreachable && unreachable_folder(root_dir)) fault->folder = root_dir;
        return fault;
    }
    return storage_fault(root_dir, kRecordingRoomFloorBytes, test_write && !same_file_system(recording, root_dir));
}

// The disks the quick looks read, through descriptors opened with O_PATH: holding one opens
// nothing on the file system (no handle a share's server keeps, nothing a child's exec must
// close with a call), and a look through it is one statfs, with no lookup of the path. The
// project folder's own only when it lies on another disk than the recording folder.
class WatchedDisks {
public:
    explicit WatchedDisks(const fs::path& root_dir) {
        recording_ = ::open(recording_folder(root_dir).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        project_ = ::open(root_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        struct stat recording {};
        struct stat project {};
        if (recording_ >= 0 && project_ >= 0 && ::fstat(recording_, &recording) == 0 &&
            ::fstat(project_, &project) == 0 && recording.st_dev == project.st_dev) {
            ::close(project_);
            project_ = -1;
            one_disk_ = true;
        }
    }
    ~WatchedDisks() {
        if (recording_ >= 0) ::close(recording_);
        if (project_ >= 0) ::close(project_);
    }
    WatchedDisks(const WatchedDisks&) = delete;
    WatchedDisks& operator=(const WatchedDisks&) = delete;

    // True when all looks well: each disk tells its room and flags, is writable and has room
    // above the floor. False asks for the full look, which names the fault, if any.
    bool look_well() const {
        if (recording_ < 0 || (!one_disk_ && project_ < 0)) return false;
        return room_well(recording_) && (one_disk_ || room_well(project_));
    }

private:
    static bool room_well(int fd) {
        const std::optional<DiskRoom> room = disk_room_at(fd);
        return room && !room->read_only && room->available_bytes >= kRecordingRoomFloorBytes;
    }

    int recording_ = -1;
    int project_ = -1;
    bool one_disk_ = false;
};

}  // namespace

std::optional<StorageFault> recording_storage_fault(const fs::path& root_dir) {
    return storage_fault_of(root_dir, true);
}

Task<void> watch_recording_storage(asio::thread_pool& blocking_pool, fs::path root_dir,
                                   std::shared_ptr<StorageWatch> watch, Signal stop, std::chrono::milliseconds period,
                                   std::chrono::milliseconds write_test_period,
                                   std::chrono::milliseconds full_look_period) {
    auto due = std::chrono::steady_clock::now();
    // The project was just made on a disk that took its writes.
    auto next_write_test = due + write_test_period;
    auto next_full_look = due;
    std::unique_ptr<const WatchedDisks> disks;
    for (;;) {
        const bool stopped = co_await wait_until_or_cancel(stop, due);
        if (stopped) co_return;
        const auto now = std::chrono::steady_clock::now();
        const bool test_write = now >= next_write_test;
        if (test_write) next_write_test = now + write_test_period;
        bool full = test_write || now >= next_full_look || !disks;
        // On the blocking pool: on a far or stalled share each look waits for the server.
        auto look = [&root_dir, &disks, &full, test_write]() -> std::optional<StorageFault> {
            if (!disks) disks = std::make_unique<const WatchedDisks>(root_dir);
            if (!full && disks->look_well()) return std::nullopt;
            full = true;
            return storage_fault_of(root_dir, test_write);
        };
        UnansweredFolders::Call waiting;
        if (watch->unanswered) waiting = watch->unanswered->watch(root_dir);
        std::optional<StorageFault> fault = co_await run_blocking(blocking_pool, std::move(look));
        waiting.end();
        if (fault) {
            watch->fault = std::move(fault);
            watch->found.fire();
            co_return;
        }
        if (full) next_full_look = std::chrono::steady_clock::now() + full_look_period;
        const auto looked = std::chrono::steady_clock::now();
        due += period;
        if (due <= looked) due = looked + period;
    }
}

}  // namespace tarvo
