// The one way to reach a project's "project.db". Each database operation opens its
// own connection, works and closes it: there is no pool, and a connection never
// leaves the thread (and the operation) that opened it.
#pragma once

#include "database/sqlite.hpp"
#include "model/app_error.hpp"

#include <filesystem>

namespace tarvo {

// Opens (creating when missing) the file read-write and turns on foreign keys and a
// 5000 ms busy timeout. Journal mode, synchronous level and cache stay SQLite's defaults.
Result<sqlite::Connection> open_connection(const std::filesystem::path& database_path);

}  // namespace tarvo
