// The folder a project's "exports" leads to, held while the project is open. A copy of a
// project folder (cp -a) whose "exports" is a link leads to the same folder as the original,
// and its rows name the same files there as their own: rows alone cannot tell the copy's files
// from the original's. While each open project holds its exports folder, an opening that finds
// it held knows another project is open there, and touches nothing there on the word of its
// rows: it removes no leftovers and replaces no file, writing new names instead.
//
// The hold is an exclusive flock(2) on the folder itself, taken without waiting; no file is
// created there. Within one process another descriptor's lock counts as another holder too: a
// job of a project given up may still be writing there. Where the folder keeps no locks (or
// there is no folder), nothing can be told, and the project is taken as alone there.
#pragma once

#include <filesystem>
#include <utility>

namespace tarvo {

class ExportsFolderLock {
public:
    // Holds nothing.
    ExportsFolderLock() = default;

    // Locks the folder that `exports_dir` leads to (a link is followed).
    static ExportsFolderLock take(const std::filesystem::path& exports_dir);

    ExportsFolderLock(const ExportsFolderLock&) = delete;
    ExportsFolderLock& operator=(const ExportsFolderLock&) = delete;
    ExportsFolderLock(ExportsFolderLock&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), held_elsewhere_(std::exchange(other.held_elsewhere_, false)) {}
    ExportsFolderLock& operator=(ExportsFolderLock&& other) noexcept;
    ~ExportsFolderLock() { release(); }

    // Whether another holder had the folder when it was taken.
    bool held_elsewhere() const { return held_elsewhere_; }

    void release();

private:
    int fd_ = -1;
    bool held_elsewhere_ = false;
};

}  // namespace tarvo
