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
// Where locks do not reach (two clients of a network share mounted without them, as NFS
// "nolock" or SMB "nobrl"), the lock file itself tells: while held it carries a mark with the
// holder's host, process id and a time, refreshed every few seconds by this process (each held
// lock file by a thread of its own, so that a share that stopped answering leaves only its own
// projects' marks unrefreshed). An opening that finds a fresh mark of another holder (another
// host, or another live process on this one) is refused; a mark left unrefreshed for
// kStaleMarkAfter (its holder crashed or lost the share) is taken over. The mark is cleared
// when the hold is given back.
//
// Within one process the hold is shared: the open project and every job working on the
// project (recording, exports, full recording) keep a copy, and the lock is released when
// the last copy goes. Taking a hold and giving back the last copy call into the folder (on a
// far or stalled share they wait as long as it does): they belong on the blocking pool. Copies
// and the other copies' ends touch only this process's memory.
//
// The hold holds the folder the project's "exports" leads to as well (ExportsFolderLock), for as
// long: a copy of the project folder whose "exports" leads there too is told apart by it.
#pragma once

#include "model/app_error.hpp"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace tarvo {

// How often a held project's mark is refreshed, and when a mark counts as left behind.
inline constexpr std::chrono::seconds kMarkRefreshEvery{3};
inline constexpr std::chrono::seconds kStaleMarkAfter{30};

// Replaces both in this process from now on, for tests that wait past the stale age; zeros give
// back the ones above.
void set_mark_ages_for_tests(std::chrono::milliseconds refresh_every, std::chrono::milliseconds stale_after);

// The refusal when another running process holds the project `name`: on `host`, or on this
// computer when `host` is empty.
std::string project_open_elsewhere(std::string_view name, std::string_view host = {});

class ProjectHold {
public:
    // Holds nothing.
    ProjectHold() = default;

    // The hold on the project in `project_dir` (an existing folder). Shares the hold this
    // process already has; otherwise creates "project.lock" when missing and locks it.
    // Validation project_open_elsewhere when another process holds it (by its lock or its
    // fresh mark); Io when the folder or the lock file cannot be opened. On a file system
    // without locks the mark alone keeps other processes out.
    static Result<ProjectHold> take(const std::filesystem::path& project_dir);

    ProjectHold(const ProjectHold& other);
    ProjectHold& operator=(const ProjectHold& other);
    ProjectHold(ProjectHold&& other) noexcept : key_(std::exchange(other.key_, Key{})) {}
    ProjectHold& operator=(ProjectHold&& other) noexcept;
    ~ProjectHold() { release(); }

    bool held() const { return key_.held; }
    // Whether, when the project was taken, the folder its "exports" leads to was held by
    // another open project (another process's, or another project's of this one): its rows may
    // name the same files there, so this project removes and replaces nothing there.
    bool exports_folder_shared() const;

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
