// Which files of a project folder are the program's own to replace, delete, show or cut from.
// A project folder is input: it may come from a colleague, a backup or a download, with links
// out of it and a project.db naming any path. The program touches a file only when it is its
// own: a regular file in the project's own folders, or, in an "exports" that leads elsewhere
// (a link, another disk mounted there), a file whose identity the database recorded when the
// program wrote it.
#pragma once

#include "database/export_folder_files.hpp"
#include "model/file_identity.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvo {

// The identity of what lies at `file`, which must be a regular file (a link is not followed);
// none for anything else. The cheap facts only: nothing is read.
std::optional<StoredFileIdentity> file_identity(const std::filesystem::path& file);
StoredFileIdentity identity_of(const struct stat& info);

// What a regular file holds, in a bounded read: an HMAC-SHA256, keyed with the user's own key
// (user_file_key), over its size and three blocks of 64 KiB at its start, middle and end (the
// whole file when it is smaller). A full recording or clip keeps its index (moov) and first
// media at the start and its last media at the end, so a file with another content or another
// length does not give the same text; without the key nobody can give the text of a file, so
// a project.db handed over cannot claim one of the user's files. None when no regular file
// can be read there (a link is not followed) or there is no key. Reads from the disk: call it
// on the blocking pool.
std::optional<std::string> content_fingerprint(const std::filesystem::path& file);

// Whether a recorded fingerprint was keyed with the user's key (content_fingerprint). The
// previous version's ("sha256-3x64k:", unkeyed) can be computed by anyone who knows a file's
// bytes: it counts as no fingerprint.
bool is_keyed_fingerprint(std::string_view fingerprint);

// file_identity with the content's fingerprint: what the program records of a file it wrote.
std::optional<StoredFileIdentity> written_file_identity(const std::filesystem::path& file);

// Whether the file found at `file` is the one recorded by what it holds, its cheap facts having
// changed (a disk plugged in again gives another device, exFAT another inode at every mount, a
// copy or a restore another time): the record keeps a fingerprint, the file is named ".mp4" as
// every file the program writes there, the size is the same and so is the fingerprint, keyed
// with the user's key, of what is there now. Reads the file.
bool recognised_by_content(const std::filesystem::path& file, const std::optional<StoredFileIdentity>& found,
                           const std::optional<StoredFileIdentity>& recorded);

// What the record should say from now on of a file recognised by its content: its cheap facts
// as found, its fingerprint as recorded.
StoredFileIdentity recognised_identity(const StoredFileIdentity& found, const StoredFileIdentity& recorded);

// The project's "exports" and whether it is a folder of the project itself: a real folder (not
// a link) on the project folder's disk. Anything else leads elsewhere, where other files live.
struct ExportsFolder {
    std::filesystem::path path;
    bool in_project = false;
};
ExportsFolder exports_folder(const std::filesystem::path& root_dir);

// Whether the program may replace, delete or trust (as the only copy of the segments) a file
// found in "exports" (`found`: its identity, none when it is no regular file), given what the
// database recorded of the file the program wrote there, if anything. In an "exports" of the
// project itself a record must match in size and modification time (device and inode change
// when the project moves to another disk), and no record at all lets any regular file count;
// in one that leads elsewhere the record must name the file (device and inode) and match whole.
bool is_own_export_file(const ExportsFolder& folder, const std::optional<StoredFileIdentity>& found,
                        const std::optional<StoredFileIdentity>& recorded);

// is_own_export_file, or failing that recognised_by_content.
bool is_own_export_file_at(const ExportsFolder& folder, const std::filesystem::path& file,
                           const std::optional<StoredFileIdentity>& found,
                           const std::optional<StoredFileIdentity>& recorded);

// Whether the program may read or show such a file (play it, cut a clip from it, show it in the
// file manager): any regular file of an "exports" of the project itself; in one that leads
// elsewhere, only the file a record names.
bool may_use_export_file(const ExportsFolder& folder, const std::optional<StoredFileIdentity>& found,
                         const std::optional<StoredFileIdentity>& recorded);

// may_use_export_file, or failing that recognised_by_content.
bool may_use_export_file_at(const ExportsFolder& folder, const std::filesystem::path& file,
                            const std::optional<StoredFileIdentity>& found,
                            const std::optional<StoredFileIdentity>& recorded);

// A file found is the one recorded in export_folder_files.
bool is_recorded_file(const StoredFileIdentity& found, const RecordedExportFile& recorded);

// Renames `from` to `to` only when nothing stands at `to`, in one step where the file system
// can (renameat2 with RENAME_NOREPLACE, else a hard link and an unlink); where it can do
// neither, a look just before a plain rename. 0 when moved, EEXIST when something stands
// there, else the errno of the failure.
int rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates `file` as a new empty file (never over anything standing there) and gives its
// identity; EEXIST or another errno when it could not.
std::variant<StoredFileIdentity, int> create_new_file(const std::filesystem::path& file);

// A folder of the project ("temp", "recording") opened without following a link in its place,
// so that what is deleted in it is deleted relative to it and never elsewhere. "exports" is
// opened where it leads (`follow_link`): a link there to another disk is supported, and what
// is deleted there is judged file by file (is_own_export_file).
class ProjectFolderHandle {
public:
    ProjectFolderHandle(const std::filesystem::path& root_dir, const char* name, bool follow_link = false);
    ~ProjectFolderHandle();
    ProjectFolderHandle(const ProjectFolderHandle&) = delete;
    ProjectFolderHandle& operator=(const ProjectFolderHandle&) = delete;

    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // The names of the regular files in the folder, with what lstat tells of each.
    std::vector<std::pair<std::string, struct stat>> regular_files() const;

    // Deletes the regular file `name` directly in the folder; false when it could not.
    bool remove(const std::string& name) const;

private:
    int fd_ = -1;
};

}  // namespace tarvo
