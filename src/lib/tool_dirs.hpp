// The folders searched for streamlink, ffmpeg and ffprobe, built once by setup.
#pragma once

#include "model/app_error.hpp"
#include "tools/tool_paths.hpp"

#include <filesystem>
#include <vector>

namespace tarvo {

// The tool folder shipped beside the program, relative to its resource folder.
inline constexpr const char* kShippedToolDir = "media/linux-x64/bin";

// The resource folder: `configured` when given, else the folder of the running executable.
// Fails with "unknown path" when neither is known.
Result<std::filesystem::path> resolve_resource_dir(const std::filesystem::path& configured);

// In search order: the resource folder's shipped tool folder, then extra_bin_dirs().
// Folders are not checked for existence. Fails only when the resource folder is unknown.
Result<ToolPaths> tool_bin_dirs(const std::filesystem::path& configured_resource_dir);

// "bin" beside the executable (when its path is known); then, in development and test
// builds only, the build tree's bin folder. A release build never searches a build path, so
// a binary planted there cannot be run by it.
std::vector<std::filesystem::path> extra_bin_dirs();

}  // namespace tarvo
