// Writing a file whole. write(2) may take less than it is given (a signal, a disk nearly full):
// every writer of the program goes on with the rest through here, and a refusal names the file.
#pragma once

#include "model/app_error.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

namespace tarvo {

// Writes all of `data` to `fd`, one call more for each short write. The error names `path`.
Status write_all(int fd, std::string_view data, const std::filesystem::path& path);

// Creates or empties `path`, writes `text` into it whole and closes it.
Status write_whole_file(const std::filesystem::path& path, std::string_view text);

// Appends `entry` to `path`, created when missing. On a descriptor opened for appending each
// write lands at the end of the file, so an entry written in one call is never interleaved
// with another writer's. Where the file system refuses append mode (some network shares),
// the entry is written at the end of the file by its offset instead, under an advisory lock
// where one can be had.
Status append_to_file(const std::filesystem::path& path, std::string_view entry);

// What an append into a folder of the project met.
struct ProjectFileAppend {
    // The path that was not written because a link, or something else than a regular file,
    // stands there; none when the entry was written.
    std::optional<std::filesystem::path> refused;
};

// Appends `entry` as append_to_file does to the file `file_name` directly in the folder
// `folder_name` of the project folder `root_dir`. A project folder may have been handed over
// by anyone: the folder and the file are opened without following a link in their place, so
// a "logs" that leads to the user's home or a log that leads to one of the user's files is
// never written (refused), nor is a log that is no regular file. Io when the folder is
// missing or the write fails.
Result<ProjectFileAppend> append_in_project_folder(const std::filesystem::path& root_dir, std::string_view folder_name,
                                                   std::string_view file_name, std::string_view entry);

}  // namespace tarvo
