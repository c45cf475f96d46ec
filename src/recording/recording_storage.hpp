// What keeps a recording honest about the disk it writes to: a watch that ends the capture
// as soon as the recording folder can no longer take what it writes, and a little room set
// aside at the start, given back when the recording ends, so that the session, the project
// status and the last segment rows can still be written after the disk has filled up.
#pragma once

#include "project/disk_room.hpp"
#include "project/unanswered_folders.hpp"
#include "runtime/signal.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

namespace tarvo {

// The file holding the room set aside is kRecordingReserveFileName in the project's "temp"
// folder. A crash leaves it behind; opening the project removes it.
inline constexpr std::uintmax_t kRecordingReserveBytes = 1u << 20;

std::filesystem::path recording_reserve_path(const std::filesystem::path& root_dir);

// Room set aside on the project's disk for as long as the value lives.
class RecordingReserve {
public:
    // Takes the room; a reserve that could not be taken holds nothing and is no error (the
    // watch then reports the disk as it is).
    explicit RecordingReserve(std::filesystem::path root_dir);
    ~RecordingReserve();
    RecordingReserve(const RecordingReserve&) = delete;
    RecordingReserve& operator=(const RecordingReserve&) = delete;

    bool held() const { return held_; }
    // Gives the room back to the disk.
    void release();

private:
    std::filesystem::path file_;
    bool held_ = false;
};

// What the watch found. `fault` is set before `found` fires.
struct StorageWatch {
    explicit StorageWatch(Executor ex) : found(std::move(ex)) {}
    Signal found;
    std::optional<StorageFault> fault;
    // Told when a look waits on the project's folder too long (a share whose server is away);
    // none: nobody is.
    std::shared_ptr<UnansweredFolders> unanswered;
};

// How often the watch writes a byte to find a disk that refuses writes while its flags say
// nothing. The test write is a write like any other: on a slow disk it takes its turn with
// the segments and the database, so it is made rarely. FFmpeg and the database meet such a
// disk first anyway, and the recording looks again, with a test write, whenever FFmpeg ends.
inline constexpr std::chrono::milliseconds kStorageWriteTestPeriod{std::chrono::seconds(30)};

// How often the watch looks at the folders in full: opening each and a file in it (the only
// look that tells a disk that is gone while the system still answers its room from memory)
// and whether this program may still write there. On a network share that is a dozen round
// trips; the ticks between read only the room and flags, one call each, and any doubt there
// (the call fails, the disk is read-only or short of room) brings the full look at once.
// FFmpeg meets a disk that went away first anyway, and the recording then looks in full.
inline constexpr std::chrono::milliseconds kStorageFullLookPeriod{std::chrono::seconds(5)};

// Looks at the disks of the recording folder and the project folder (project.db and the logs
// live there) against kRecordingRoomFloorBytes on every tick of `period` until `stop` fires,
// in full at most once per `full_look_period` and with a test write at most once per
// `write_test_period` (once for both when they share a disk); at the first fault it records
// it in `watch`, fires `watch->found` and ends. The looks run on `blocking_pool`.
Task<void> watch_recording_storage(asio::thread_pool& blocking_pool, std::filesystem::path root_dir,
                                   std::shared_ptr<StorageWatch> watch, Signal stop, std::chrono::milliseconds period,
                                   std::chrono::milliseconds write_test_period = kStorageWriteTestPeriod,
                                   std::chrono::milliseconds full_look_period = kStorageFullLookPeriod);

// The first fault of the recording folder or the project folder right now, if any, with a
// test write.
std::optional<StorageFault> recording_storage_fault(const std::filesystem::path& root_dir);

}  // namespace tarvo
