/*
 * Builds the ordered list of folders searched for the media tools. The resource folder is the
 * configured one when given, else the executable's folder, and its shipped tool folder comes
 * first, ahead of extra_bin_dirs().
 */
#include "lib/tool_dirs.hpp"

#include "platform/executable.hpp"

namespace tarvo {
namespace fs = std::filesystem;

Result<fs::path> resolve_resource_dir(const fs::path& configured) {
    if (!configured.empty()) return configured;
    auto exe = executable_path();
    // With no configured folder and no executable path that has a parent, nothing anchors the
    // shipped tool folder, so tool_bin_dirs fails too.
    if (!exe || !exe->has_parent_path()) return AppError::other("unknown path");
    return exe->parent_path();
}

Result<ToolPaths> tool_bin_dirs(const fs::path& configured_resource_dir) {
    TARVO_TRY(fs::path resources, resolve_resource_dir(configured_resource_dir));
    ToolPaths paths;
    paths.dirs.push_back(resources / kShippedToolDir);
    for (auto& dir : extra_bin_dirs()) paths.dirs.push_back(std::move(dir));
    return paths;
}

std::vector<fs::path> extra_bin_dirs() {
    std::vector<fs::path> dirs;
    if (auto exe = executable_path(); exe && exe->has_parent_path()) dirs.push_back(exe->parent_path() / "bin");
#if defined(TARVO_DEV_TOOL_PATHS) && TARVO_DEV_TOOL_PATHS
    dirs.emplace_back(TARVO_BUILD_BIN_DIR);
#endif
    return dirs;
}

}  // namespace tarvo
