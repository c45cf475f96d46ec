// Segment files that FFprobe read and found damaged, each with the facts of its file then: an
// "incomplete" row whose file still shows them is not looked at again, by an opening, an export
// or a build, in this run of the program or a later one.
//
// The table lies beside the numbered schema steps, not in them: it is made when a first file is
// remembered, so a file at the current version may hold it or not, and a program of the same
// version that knows nothing of it leaves it alone (the version alone is checked on opening).
// Losing it costs only a second look.
#pragma once

#include "model/app_error.hpp"
#include "model/file_identity.hpp"

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tarvo {

// The remembered files, by segment id; none in a file without the table.
Result<std::map<std::string, StoredFileIdentity>> list_unreadable_segment_files(
    const std::filesystem::path& database_path);

// Remembers each segment's file as found (size, modification time and inode), in one commit.
// A segment whose row is gone meanwhile is left out.
Status remember_unreadable_segment_files(const std::filesystem::path& database_path,
                                         const std::vector<std::pair<std::string, StoredFileIdentity>>& files);

}  // namespace tarvo
