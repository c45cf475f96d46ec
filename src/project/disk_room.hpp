// How much a project folder can still take: the free room of the file system that holds it,
// and whether it can be written at all. A full disk shows no error of its own while it
// fills: FFmpeg keeps writing empty segment files and an empty playlist and exits with 0,
// so the recording watches the room itself, and every refusal names the folder and says
// what to do.
#pragma once

#include "model/app_error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo {

// A recording stops once the disk holding its folder has less room than this: the next
// segment, the playlist and the database rows need it, and a recording that carries on
// past it leaves segments that are not whole.
inline constexpr std::uintmax_t kRecordingRoomFloorBytes = 4u << 20;

struct DiskRoom {
    // What this process may still write there (root may use the blocks kept for it); the
    // largest number when the file system tells no size, so that no space check refuses it.
    std::uintmax_t available_bytes = 0;
    bool read_only = false;
    // False for a file system that reports no size at all (some network share clients answer
    // with 0 blocks): its room is not known, which is not full.
    bool size_known = true;
};

// The room of the file system holding `folder`; none when it cannot be looked at (the
// folder is gone, for one).
std::optional<DiskRoom> disk_room(const std::filesystem::path& folder);
// The same through a descriptor of the folder (one opened with O_PATH will do): no lookup of
// its path, so a single call to a network share.
std::optional<DiskRoom> disk_room_at(int folder_fd);

// Why a folder can no longer take what a recording writes.
struct StorageFault {
    StorageProblem problem = StorageProblem::Full;
    std::filesystem::path folder;
};

// A fault of `folder` against `floor_bytes`: the folder can no longer be reached, the file
// system is read-only, this process may not write into the folder, less than the floor is
// free, or (with `test_write`) a byte written into a nameless file there is refused. None when
// all is well. Without the test write nothing is written: the look costs the disk nothing.
std::optional<StorageFault> storage_fault(const std::filesystem::path& folder, std::uintmax_t floor_bytes,
                                          bool test_write = true);

// `fault` as the Storage error that tells it.
AppError storage_fault_error(const StorageFault& fault, std::string cause);

// The sentence a recording that had to end for `fault` reports, naming the folder, saying
// that what was recorded is kept and what to do.
std::string recording_storage_fault_text(const StorageFault& fault);

// The refusal of a new project in `storage` for `fault`.
std::string new_project_storage_fault_text(const StorageFault& fault);

// A Storage error of a folder that can no longer be reached, told by the project's folder when
// that cannot be reached either (the whole disk is gone): the folder the user opens again.
// Any other error is returned as it is.
AppError by_project_folder(const AppError& error, const std::filesystem::path& root_dir);

// A fault found on the disk under `written`, a file or folder a job wrote into, after the job
// failed: less room than a write needs, read-only, or not writable. Tells a failure that was
// the disk's from one that was not, where the writer (an outside program) gives no error code.
std::optional<AppError> storage_error_found_at(const std::filesystem::path& written);

// Whether `written`, the file a job's tool was writing when it failed, stopped at the largest
// file its disk or this process may hold (FAT32's 4 GiB, a file-size limit): the tool's next
// write was refused for that.
bool stopped_at_file_size_limit(const std::filesystem::path& written);

// The Storage error of a file that grew larger than the disk under `written` may hold, naming
// the folder it was being written into, with what did not happen, what is kept and what to do
// then (as AppError::in_storage_context takes them). No other way to write it would fare better.
AppError too_large_for_disk(const std::filesystem::path& written, std::string_view outcome, std::string_view kept,
                            std::string_view next);

}  // namespace tarvo
