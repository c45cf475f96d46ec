// Writing a file whole. write(2) may take less than it is given (a signal, a disk nearly full):
// every writer of the program goes on with the rest through here, and a refusal names the file.
#pragma once

#include "model/app_error.hpp"

#include <filesystem>
#include <string_view>

namespace tarvo {

// Writes all of `data` to `fd`, one call more for each short write. The error names `path`.
Status write_all(int fd, std::string_view data, const std::filesystem::path& path);

// Creates or empties `path`, writes `text` into it whole and closes it.
Status write_whole_file(const std::filesystem::path& path, std::string_view text);

// Appends `entry` to `path`, created when missing. On a descriptor opened for appending each
// write lands at the end of the file, so an entry written in one call is never interleaved
// with another writer's.
Status append_to_file(const std::filesystem::path& path, std::string_view entry);

}  // namespace tarvo
