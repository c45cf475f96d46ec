// A project is open in at most one Tarvo process at a time. Two programs working on one
// folder undo each other: the second one's crash repair marks the first one's live recording
// and exports as interrupted, and its clean-up deletes segments the first one is still
// recording and indexing.
//
// The hold is an exclusive flock(2) on "project.lock" in the project folder, taken without
// waiting. The kernel gives it back when the last descriptor closes, however the process ends
// (a kill -9 included), so a project is never locked for good. The lock file stays in place:
// removing it would let a process that opened the old file and one that creates a new one
// both think they hold the project.
//
// Why a file of its own and not project.db: SQLite keeps POSIX record locks on project.db, and
// those belong to the process, not to a descriptor; closing any descriptor of the file drops
// all of them, and every database operation here opens and closes its own connection. Where
// flock is carried out with the same record locks (network file systems), a lock of ours on
// project.db would vanish with the next connection or block SQLite's own. Nothing but this
// code opens "project.lock", and only once per process and project (the registry below), so
// neither can happen to it.
//
// Within one process the hold is shared: the open project and every job working on the
// project (recording, exports, full recording) keep a copy, and the lock is released when
// the last copy goes.
#pragma once

#include "model/app_error.hpp"

#include <sys/types.h>

#include <filesystem>
#include <string_view>
#include <utility>

namespace tarvo {

// Refusal when another running process holds the project.
inline constexpr std::string_view kProjectOpenElsewhere = "This project is open in another Tarvo window";

class ProjectHold {
public:
    // Holds nothing.
    ProjectHold() = default;

    // The hold on the project in `project_dir` (an existing folder). Shares the hold this
    // process already has; otherwise creates "project.lock" when missing and locks it.
    // Validation kProjectOpenElsewhere when another process holds it; Io when the folder or
    // the lock file cannot be opened. On a file system without locks the project is held
    // in this process only (a warning is logged).
    static Result<ProjectHold> take(const std::filesystem::path& project_dir);

    ProjectHold(const ProjectHold& other);
    ProjectHold& operator=(const ProjectHold& other);
    ProjectHold(ProjectHold&& other) noexcept : key_(std::exchange(other.key_, Key{})) {}
    ProjectHold& operator=(ProjectHold&& other) noexcept;
    ~ProjectHold() { release(); }

    bool held() const { return key_.held; }
    // Two holds are equal when they hold the same project (or both nothing).
    bool operator==(const ProjectHold& other) const {
        return key_.held == other.key_.held && key_.device == other.key_.device && key_.inode == other.key_.inode;
    }

    // The name of the lock file in a project folder.
    static constexpr std::string_view kLockFileName = "project.lock";

private:
    // The project folder's identity: one folder reached by two paths is one project.
    struct Key {
        bool held = false;
        dev_t device = 0;
        ino_t inode = 0;
    };
    explicit ProjectHold(Key key) : key_(key) {}
    void release();

    Key key_;
};

}  // namespace tarvo
