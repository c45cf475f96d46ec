#include "project/own_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace tarvo {

namespace fs = std::filesystem;

StoredFileIdentity identity_of(const struct stat& info) {
    StoredFileIdentity identity;
    identity.size_bytes = static_cast<std::int64_t>(info.st_size);
    identity.modified_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 +
                           static_cast<std::int64_t>(info.st_mtim.tv_nsec);
    identity.device = static_cast<std::int64_t>(info.st_dev);
    identity.inode = static_cast<std::int64_t>(info.st_ino);
    return identity;
}

std::optional<StoredFileIdentity> file_identity(const fs::path& file) {
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return identity_of(info);
}

ExportsFolder exports_folder(const fs::path& root_dir) {
    ExportsFolder folder{root_dir / "exports", false};
    struct stat root {}, exports {};
    folder.in_project = ::stat(root_dir.c_str(), &root) == 0 && ::lstat(folder.path.c_str(), &exports) == 0 &&
                        S_ISDIR(exports.st_mode) && exports.st_dev == root.st_dev;
    return folder;
}

bool is_own_export_file(const ExportsFolder& folder, const std::optional<StoredFileIdentity>& found,
                        const std::optional<StoredFileIdentity>& recorded) {
    if (!found) return false;
    if (!recorded) return folder.in_project;
    if (folder.in_project) {
        // A project folder moved to another disk, or copied keeping its times, holds the same
        // files under another device and inode: in its own "exports" what a file holds tells.
        return found->size_bytes == recorded->size_bytes && found->modified_ns == recorded->modified_ns;
    }
    return recorded->names_the_file() && same_file(*found, *recorded);
}

bool may_use_export_file(const ExportsFolder& folder, const std::optional<StoredFileIdentity>& found,
                         const std::optional<StoredFileIdentity>& recorded) {
    if (!found) return false;
    if (folder.in_project) return true;
    return recorded && recorded->names_the_file() && same_file(*found, *recorded);
}

bool is_recorded_file(const StoredFileIdentity& found, const RecordedExportFile& recorded) {
    if (found.device != recorded.file.device || found.inode != recorded.file.inode) return false;
    return recorded.still_written || same_file(found, recorded.file);
}

int rename_without_replacing(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
    // A file system without the flag: a hard link refuses a taken name just the same.
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return 0;
    }
    if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP) return errno;
    struct stat info {};
    if (::lstat(to.c_str(), &info) == 0) return EEXIST;
    if (errno != ENOENT) return errno;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

std::variant<StoredFileIdentity, int> create_new_file(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    struct stat info {};
    const bool read = ::fstat(fd, &info) == 0;
    const int error = errno;
    ::close(fd);
    if (!read) return error;
    return identity_of(info);
}

ProjectFolderHandle::ProjectFolderHandle(const fs::path& root_dir, const char* name, bool follow_link) {
    const int root = ::open(root_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return;
    fd_ = ::openat(root, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW));
    ::close(root);
}

ProjectFolderHandle::~ProjectFolderHandle() {
    if (fd_ >= 0) ::close(fd_);
}

std::vector<std::pair<std::string, struct stat>> ProjectFolderHandle::regular_files() const {
    std::vector<std::pair<std::string, struct stat>> found;
    if (fd_ < 0) return found;
    const int listing = ::dup(fd_);
    if (listing < 0) return found;
    DIR* dir = ::fdopendir(listing);
    if (!dir) {
        ::close(listing);
        return found;
    }
    ::rewinddir(dir);
    while (const struct dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat info {};
        if (::fstatat(fd_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
        found.emplace_back(name, info);
    }
    ::closedir(dir);
    return found;
}

bool ProjectFolderHandle::remove(const std::string& name) const {
    if (fd_ < 0) return false;
    struct stat info {};
    if (::fstatat(fd_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) return false;
    return ::unlinkat(fd_, name.c_str(), 0) == 0;
}

}  // namespace tarvo
