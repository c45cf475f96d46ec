/*
 * Decides whether files in a project folder belong to the program, and performs the file
 * operations that must stay within the project. file_identity and identity_of record size,
 * nanosecond modification time, device and inode. content_fingerprint adds an HMAC over the size
 * and sampled blocks, and written_file_identity drops that fingerprint if the facts changed during
 * the read. exports_folder, is_own_export_file, may_use_export_file and their _at variants weigh
 * these facts against what the database recorded, falling back to recognised_by_content.
 * rename_without_replacing, create_new_file and ProjectFolderHandle refuse to overwrite and act
 * relative to an opened folder.
 */
#include "project/own_files.hpp"

#include "platform/file_key.hpp"

#include <dirent.h>
#include <glib.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace tarvo {

namespace fs = std::filesystem;

StoredFileIdentity identity_of(const struct stat& info) {
    StoredFileIdentity identity;
    identity.size_bytes = static_cast<std::int64_t>(info.st_size);
    // Nanoseconds since the epoch in 64 bits: about 1.7e9 s gives about 1.7e18 ns, below the int64
    // limit of about 9.2e18.
    identity.modified_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 +
                           static_cast<std::int64_t>(info.st_mtim.tv_nsec);
    identity.device = static_cast<std::int64_t>(info.st_dev);
    identity.inode = static_cast<std::int64_t>(info.st_ino);
    return identity;
}

std::optional<StoredFileIdentity> file_identity(const fs::path& file) {
    struct stat info {};
    // Uses lstat, so a symbolic link yields none rather than the identity of its target.
    if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return identity_of(info);
}

namespace {

// Each sampled block is 64 KiB; with three blocks, one fingerprint reads at most 192 KiB.
constexpr std::size_t kFingerprintBlock = 64 * 1024;

// Reads `length` bytes at `offset`; false on a short or failed read.
bool read_block(int fd, std::uint64_t offset, std::size_t length, std::vector<unsigned char>& block) {
    block.resize(length);
    std::size_t done = 0;
    while (done < length) {
        // pread reads at an absolute offset, so no seek is needed and the shared file position is
        // never touched.
        const ssize_t n = ::pread(fd, block.data() + done, length - done, static_cast<off_t>(offset + done));
        // A signal interrupted the call before any data arrived, so the read is retried.
        if (n < 0 && errno == EINTR) continue;
        // Zero means end of file before `length` bytes, for example when the file shrank after
        // fstat.
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

namespace {

// Stored ahead of the digest so that is_keyed_fingerprint can tell these fingerprints from any
// other kind.
constexpr std::string_view kKeyedPrefix = "hmac-sha256-3x64k:";

// HMAC-SHA256 with `key` over the file's size and its three blocks.
std::optional<std::string> sampled_digest(const fs::path& file, const std::string& key) {
    // O_NOFOLLOW refuses a link in the last component, and O_NONBLOCK keeps the open of a FIFO
    // from waiting; fstat then rejects anything that is not a regular file.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    // The size comes from the opened descriptor, so it describes the same file the blocks are read
    // from.
    const auto size = static_cast<std::uint64_t>(info.st_size);
    // The blocks in file order; a small file is read whole, once.
    std::vector<std::pair<std::uint64_t, std::size_t>> blocks;
    // Up to 192 KiB the file is read as one block: 100000 bytes reads offset 0 with length 100000.
    // An empty file gives a zero-length block.
    if (size <= 3 * kFingerprintBlock) {
        blocks.emplace_back(0, static_cast<std::size_t>(size));
    } else {
        blocks.emplace_back(0, kFingerprintBlock);
        // The middle block is centred on size/2. For 1000000 bytes it starts at 500000 - 32768 =
        // 467232; because size exceeds 192 KiB, the offset cannot drop below zero.
        blocks.emplace_back(size / 2 - kFingerprintBlock / 2, kFingerprintBlock);
        // The last block ends exactly at the end of the file.
        blocks.emplace_back(size - kFingerprintBlock, kFingerprintBlock);
    }
    GHmac* hmac = g_hmac_new(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(key.data()), key.size());
    const auto update = [&](const void* data, std::size_t length) {
        g_hmac_update(hmac, static_cast<const guchar*>(data), static_cast<gssize>(length));
    };
    // The size is hashed first, ended by a newline, so files whose sampled blocks match but whose
    // lengths differ give different digests.
    const std::string length = std::to_string(size) + "\n";
    update(length.data(), length.size());
    std::vector<unsigned char> block;
    bool read = true;
    for (const auto& [offset, bytes] : blocks) {
        // A short or failed read yields no digest rather than one computed over partial data.
        if (!read_block(fd, offset, bytes, block)) {
            read = false;
            break;
        }
        update(block.data(), block.size());
    }
    ::close(fd);
    std::optional<std::string> digest;
    // g_hmac_get_string returns a string owned by the GHmac, so it is copied into the std::string
    // before the unref.
    if (read) digest = g_hmac_get_string(hmac);
    g_hmac_unref(hmac);
    return digest;
}

}  // namespace

std::optional<std::string> content_fingerprint(const fs::path& file) {
    const std::optional<std::string> key = user_file_key();
    // Without the user's key no fingerprint is produced at all; an unkeyed one is never made here.
    if (!key) return std::nullopt;
    const std::optional<std::string> digest = sampled_digest(file, *key);
    if (!digest) return std::nullopt;
    return std::string(kKeyedPrefix) + *digest;
}

bool is_keyed_fingerprint(std::string_view fingerprint) { return fingerprint.starts_with(kKeyedPrefix); }

std::optional<StoredFileIdentity> written_file_identity(const fs::path& file) {
    std::optional<StoredFileIdentity> identity = file_identity(file);
    // Not a regular file: none is returned and nothing is read.
    if (!identity) return identity;
    identity->fingerprint = content_fingerprint(file);
    // Changed while it was read: what was read is not what the facts describe.
    const std::optional<StoredFileIdentity> after = file_identity(file);
    // The second lstat must exist, pass same_file, and show the same device and inode. Otherwise
    // the fingerprint is dropped, while the facts from the first lstat are still returned.
    if (!after || !same_file(*after, *identity) || after->device != identity->device || after->inode != identity->inode) {
        identity->fingerprint.reset();
    }
    return identity;
}

bool recognised_by_content(const fs::path& file, const std::optional<StoredFileIdentity>& found,
                           const std::optional<StoredFileIdentity>& recorded) {
    // Sizes are compared before anything is read, so a file of another size costs no read.
    if (!found || !recorded || !recorded->fingerprint || found->size_bytes != recorded->size_bytes) return false;
    // Only a file named as the program names what it writes there (an MP4).
    if (file.extension() != ".mp4") return false;
    // A fingerprint without the user's key can be computed by anyone who knows the file's bytes.
    if (!is_keyed_fingerprint(*recorded->fingerprint)) return false;
    // Recomputed with the current key; a different or missing key gives no match.
    const std::optional<std::string> now = content_fingerprint(file);
    return now && *now == *recorded->fingerprint;
}

StoredFileIdentity recognised_identity(const StoredFileIdentity& found, const StoredFileIdentity& recorded) {
    StoredFileIdentity identity = found;
    // Keeps the recorded fingerprint, which recognised_by_content has just shown to match the
    // current content.
    identity.fingerprint = recorded.fingerprint;
    return identity;
}

ExportsFolder exports_folder(const fs::path& root_dir) {
    ExportsFolder folder{root_dir / "exports", false};
    struct stat root {}, exports {};
    // stat on the root follows links but lstat on exports does not, so a linked exports is never
    // in_project. The device comparison rejects another disk mounted at exports, and any failed
    // call leaves in_project false.
    folder.in_project = ::stat(root_dir.c_str(), &root) == 0 && ::lstat(folder.path.c_str(), &exports) == 0 &&
                        S_ISDIR(exports.st_mode) && exports.st_dev == root.st_dev;
    return folder;
}

bool is_own_export_file(const ExportsFolder& folder, const std::optional<StoredFileIdentity>& found,
                        const std::optional<StoredFileIdentity>& recorded) {
    if (!found) return false;
    // With no record, a regular file counts only inside the project's own exports.
    if (!recorded) return folder.in_project;
    if (folder.in_project) {
        // A project folder moved to another disk, or copied keeping its times, holds the same
        // files under another device and inode: in its own "exports" what a file holds tells.
        return found->size_bytes == recorded->size_bytes && found->modified_ns == recorded->modified_ns;
    }
    // Outside the project's own exports, the record must name the file and match whole.
    return recorded->names_the_file() && same_file(*found, *recorded);
}

bool is_own_export_file_at(const ExportsFolder& folder, const fs::path& file,
                           const std::optional<StoredFileIdentity>& found,
                           const std::optional<StoredFileIdentity>& recorded) {
    // The cheap test runs first, so the file is read only when that test fails.
    return is_own_export_file(folder, found, recorded) ||
           recognised_by_content(file, found, recorded);
}

bool may_use_export_file_at(const ExportsFolder& folder, const fs::path& file,
                            const std::optional<StoredFileIdentity>& found,
                            const std::optional<StoredFileIdentity>& recorded) {
    return may_use_export_file(folder, found, recorded) || recognised_by_content(file, found, recorded);
}

bool may_use_export_file(const ExportsFolder& folder, const std::optional<StoredFileIdentity>& found,
                         const std::optional<StoredFileIdentity>& recorded) {
    if (!found) return false;
    // Inside the project's own exports any regular file may be read, with or without a record.
    if (folder.in_project) return true;
    return recorded && recorded->names_the_file() && same_file(*found, *recorded);
}

bool is_recorded_file(const StoredFileIdentity& found, const RecordedExportFile& recorded) {
    // Device and inode must always match; when `still_written` is set nothing more is compared,
    // otherwise same_file must agree.
    if (found.device != recorded.file.device || found.inode != recorded.file.inode) return false;
    return recorded.still_written || same_file(found, recorded.file);
}

int rename_without_replacing(const fs::path& from, const fs::path& to) {
    // With RENAME_NOREPLACE the kernel fails with EEXIST rather than overwrite, all in one step.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // Only the errors that mean the flag is unsupported go on to the fallbacks; EEXIST and every
    // other error are returned as they are.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
    // A file system without the flag: a hard link refuses a taken name just the same.
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return 0;
    }
    // No hard links either (EPERM, ENOTSUP, EOPNOTSUPP): the last resort is an lstat on `to`
    // followed by a plain rename.
    if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP) return errno;
    struct stat info {};
    // lstat, so a link at `to`, even a dangling one, still counts as taken.
    if (::lstat(to.c_str(), &info) == 0) return EEXIST;
    // Any lookup error other than absence is returned instead of renaming.
    if (errno != ENOENT) return errno;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

std::variant<StoredFileIdentity, int> create_new_file(const fs::path& file) {
    // O_EXCL makes the open fail with EEXIST when anything, a link included, stands at `file`.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    struct stat info {};
    const bool read = ::fstat(fd, &info) == 0;
    // errno is saved before close, which may change it.
    const int error = errno;
    ::close(fd);
    if (!read) return error;
    // Taken from fstat on the newly created descriptor, so the identity describes the file just
    // made.
    return identity_of(info);
}

ProjectFolderHandle::ProjectFolderHandle(const fs::path& root_dir, const char* name, bool follow_link) {
    // O_PATH opens the root only to anchor openat; a failed open leaves fd_ at -1, which is_open
    // reports.
    const int root = ::open(root_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return;
    // Without follow_link, O_NOFOLLOW makes openat fail when `name` is a link; O_DIRECTORY makes
    // it fail for anything that is not a directory.
    fd_ = ::openat(root, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW));
    ::close(root);
}

ProjectFolderHandle::~ProjectFolderHandle() {
    if (fd_ >= 0) ::close(fd_);
}

std::vector<std::pair<std::string, struct stat>> ProjectFolderHandle::regular_files() const {
    std::vector<std::pair<std::string, struct stat>> found;
    if (fd_ < 0) return found;
    // closedir closes the descriptor handed to fdopendir, so a duplicate is listed and fd_ stays
    // open.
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
        // Each entry is stat'ed relative to fd_ without following links, so links and subfolders
        // are skipped.
        if (::fstatat(fd_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
        found.emplace_back(name, info);
    }
    ::closedir(dir);
    return found;
}

bool ProjectFolderHandle::remove(const std::string& name) const {
    if (fd_ < 0) return false;
    struct stat info {};
    // Checked just before unlinkat relative to fd_, so only a regular file directly in this folder
    // is removed.
    if (::fstatat(fd_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) return false;
    return ::unlinkat(fd_, name.c_str(), 0) == 0;
}

}  // namespace tarvo
