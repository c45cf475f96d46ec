// The files the program wrote in a project's "exports" besides the full recording (whose build
// records its own): a clip export's reserved name and finished output, and the partial files
// of both jobs, each by its name in that folder with the device and inode it was written
// with. "exports" may lead to another disk, shared with anything else the user keeps there:
// only a file whose record matches is the program's to replace, delete or show there.
//
// A record outlives its file harmlessly: another file at that name has another inode.
#pragma once

#include "database/sqlite.hpp"
#include "model/app_error.hpp"
#include "model/file_identity.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo {

struct RecordedExportFile {
    StoredFileIdentity file;
    // A partial file, which grows while it is written: its device and inode alone name it.
    bool still_written = false;

    bool operator==(const RecordedExportFile&) const = default;
};

// A partial file grows while it is written: its record holds no size or modification time.
Status record_export_folder_file(sqlite::Connection& connection, std::string_view file_name,
                                 const StoredFileIdentity& file, bool still_written = false);
Status record_export_folder_file(const std::filesystem::path& database_path, std::string_view file_name,
                                 const StoredFileIdentity& file, bool still_written = false);

Status forget_export_folder_file(const std::filesystem::path& database_path, std::string_view file_name);

// Every record, by file name.
Result<std::map<std::string, RecordedExportFile>> list_export_folder_files(const std::filesystem::path& database_path);

Result<std::optional<RecordedExportFile>> load_export_folder_file(const std::filesystem::path& database_path,
                                                                  std::string_view file_name);

}  // namespace tarvo
