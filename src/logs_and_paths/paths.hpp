// Names typed by the user made safe on disk: one cleaned file-name component, and a free
// name in a folder found by numbering ("Name", "Name (2)", ... "Name (9999)", then
// "Name-{32 hex digits}").
//
// Windows' reserved characters and device names are refused on Linux too, so project
// folders and exports stay portable. Existence is tested with lstat: a dangling symbolic
// link occupies its name, so nothing is ever written through one. Callers that create
// what they name use the create_unique_* forms, which claim the name atomically (mkdir,
// open with O_EXCL) and move on when another caller got there first.
#pragma once

#include "model/app_error.hpp"

#include <filesystem>
#include <vector>
#include <string>
#include <string_view>

namespace tarvo {

// Trims white space, turns each run of reserved or control characters into one "_", cuts
// the name once it exceeds 79 bytes, trims spaces and dots, and puts "_" before a Windows
// device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, before the first dot, any case). The
// result may be empty.
std::string sanitize_file_name(std::string_view name);

// The candidate for number k: "{name}{extension}" for k == 1, else "{name} ({k}){extension}".
std::string numbered_file_name(std::string_view name, int k, std::string_view extension = {});

// `folder`/`name` when nothing is there, else the first free numbered form up to 9999,
// else `folder`/"{name}-{token}" (untested). Creates nothing; two callers may receive the
// same path, so a caller that creates the path should use create_unique_dir/file instead.
std::filesystem::path unique_path(const std::filesystem::path& folder, std::string_view name);

// Creates a new folder under the first candidate name that is free at the moment of
// creation and returns its path; `Io` when the folder cannot be created for another reason
// than the name being taken.
Result<std::filesystem::path> create_unique_dir(const std::filesystem::path& folder, std::string_view name);

// The same for an empty file named "{name}{extension}", "{name} (2){extension}", ...,
// "{name}-{token}{extension}"; the caller then writes the file in place. A candidate in
// `reserved` counts as taken even while no file stands there.
Result<std::filesystem::path> create_unique_file(const std::filesystem::path& folder, std::string_view name,
                                                 std::string_view extension,
                                                 const std::vector<std::filesystem::path>& reserved = {});

}  // namespace tarvo
