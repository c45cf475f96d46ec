// How long a path the database engine opens. SQLite refuses a database whose full path, with
// "-journal" added for its rollback journal, is longer than 512 bytes, and says only "unable to
// open database file": a project folder deep enough (about 250 characters of a non-Latin
// script) is refused up front in words that say why.
#pragma once

#include <cstddef>
#include <filesystem>

namespace tarvo {

inline constexpr std::size_t kLongestDatabasePath = 512 - 8;

// `database_path` must be absolute with every link resolved, as SQLite measures it so.
inline bool database_path_too_long(const std::filesystem::path& database_path) {
    return database_path.native().size() > kLongestDatabasePath;
}

}  // namespace tarvo
