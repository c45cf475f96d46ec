// The three external tools, the folders searched for them, and how one is located and
// probed for the launch view's dependency panel.
#pragma once

#include "model/app_error.hpp"
#include "tools/dependency_status.hpp"

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tarvo {

// In the order of every list of all three.
enum class ToolKind { Streamlink, Ffmpeg, Ffprobe };

inline constexpr std::array<ToolKind, 3> kAllToolKinds = {ToolKind::Streamlink, ToolKind::Ffmpeg,
                                                           ToolKind::Ffprobe};

// Display name and executable stem: "streamlink", "ffmpeg", "ffprobe".
std::string_view tool_name(ToolKind kind);
// "--version" for Streamlink, "-version" for the other two.
std::string_view tool_version_argument(ToolKind kind);
// TARVO_STREAMLINK_PATH, TARVO_FFMPEG_PATH, TARVO_FFPROBE_PATH.
std::string_view tool_path_variable(ToolKind kind);

// The tool folders in search order. Built once at start-up, then shared read-only by
// AppState and every job slot.
struct ToolPaths {
    std::vector<std::filesystem::path> dirs;
};
using SharedToolPaths = std::shared_ptr<const ToolPaths>;

// The folder list itself is built by setup: tool_bin_dirs() in lib/tool_dirs.hpp.

// The tool folders first, then the tool's path variable, then PATH. Reads the environment
// and the file system afresh on every call.
std::optional<std::filesystem::path> locate_tool(const ToolPaths& paths, ToolKind kind);

// Locates the tool and runs it with its version argument, with standard input from
// /dev/null and at most 30 seconds to answer: the dependency panel is answered on the main
// thread, and a tool that hangs must not freeze the window. Never fails: problems are
// reported inside the status.
DependencyStatus probe_tool(const ToolPaths& paths, ToolKind kind);
DependencyStatus probe_tool(const ToolPaths& paths, ToolKind kind, std::chrono::milliseconds time_limit);

std::vector<DependencyStatus> dependency_statuses(const ToolPaths& paths, std::span<const ToolKind> kinds);

}  // namespace tarvo
