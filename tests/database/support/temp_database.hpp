// A scratch folder per test holding a real "project.db", removed afterwards.
#pragma once

#include "database/sqlite.hpp"
#include "support/temp_dir.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tarvo::testing {

// The shared scratch-folder helper, under the name these tests grew up with.
using TempFolder = TempDir;

// Opens a plain connection (no pragmas) for looking at or preparing a file behind
// the back of the code under test; aborts the test on failure.
sqlite::Connection raw_connection(const std::filesystem::path& database_path);
void exec(const std::filesystem::path& database_path, const std::string& sql);
std::int64_t user_version(const std::filesystem::path& database_path);
// Names from sqlite_master of the given type ("table", "index"), sorted.
std::vector<std::string> schema_names(const std::filesystem::path& database_path, const std::string& type);
std::vector<std::string> column_names(const std::filesystem::path& database_path, const std::string& table);
std::string file_bytes(const std::filesystem::path& path);

}  // namespace tarvo::testing
