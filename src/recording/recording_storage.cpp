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

}  // namespace

std::optional<StorageFault> recording_storage_fault(const fs::path& root_dir) {
    return storage_fault_of(root_dir, true);
}

Task<void> watch_recording_storage(asio::thread_pool& blocking_pool, fs::path root_dir,
                                   std::shared_ptr<StorageWatch> watch, Signal stop, std::chrono::milliseconds period,
                                   std::chrono::milliseconds write_test_period) {
    auto due = std::chrono::steady_clock::now();
    // The project was just made on a disk that took its writes.
    auto next_write_test = due + write_test_period;
    for (;;) {
        const bool stopped = co_await wait_until_or_cancel(stop, due);
        if (stopped) co_return;
        const bool test_write = std::chrono::steady_clock::now() >= next_write_test;
        if (test_write) next_write_test = std::chrono::steady_clock::now() + write_test_period;
        // On the blocking pool: on a far or stalled share each look waits for the server.
        auto look = [&root_dir, test_write] { return storage_fault_of(root_dir, test_write); };
        UnansweredFolders::Call waiting;
        if (watch->unanswered) waiting = watch->unanswered->watch(root_dir);
        std::optional<StorageFault> fault = co_await run_blocking(blocking_pool, std::move(look));
        waiting.end();
        if (fault) {
            watch->fault = std::move(fault);
            watch->found.fire();
            co_return;
        }
        const auto now = std::chrono::steady_clock::now();
        due += period;
        if (due <= now) due = now + period;
    }
}

}  // namespace tarvo
