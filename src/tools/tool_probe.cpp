// The version probes of the dependency panel.
#include "model/unicode.hpp"
#include "tools/run_tool.hpp"
#include "tools/tool_paths.hpp"

#include <fmt/format.h>

#include <chrono>

namespace tarvo {

namespace {

// The panel is answered on the main thread: a tool that never exits (or waits for input)
// must not freeze the window, so each probe has a time limit and reads /dev/null. Python
// tools such as Streamlink take seconds just to start on a busy machine (over 10 s seen), and
// a found tool must not be reported unreadable for that.
constexpr std::chrono::seconds kProbeTimeLimit{30};

std::string first_line_trimmed(std::string_view text) {
    if (text.empty()) return "Unknown version";
    std::string_view line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return std::string(trim_white_space(line));
}

}  // namespace

DependencyStatus probe_tool(const ToolPaths& paths, ToolKind kind) {
    return probe_tool(paths, kind, kProbeTimeLimit);
}

DependencyStatus probe_tool(const ToolPaths& paths, ToolKind kind, std::chrono::milliseconds time_limit) {
    DependencyStatus status;
    status.name = std::string(tool_name(kind));
    const auto located = locate_tool(paths, kind);
    if (!located) {
        status.error = fmt::format(
            "{} was not found. Install a release bundle, put it in the Tarvo bin folder, set {}, or add it to PATH.",
            tool_name(kind), tool_path_variable(kind));
        return status;
    }
    status.found = true;
    status.path = utf8_lossy(located->string());

    ChildCommand command = hidden_command(*located);
    command.args.emplace_back(tool_version_argument(kind));
    auto ran = run_tool_blocking(std::move(command), time_limit);
    if (!ran) {
        status.error = fmt::format("Found the executable but could not read its version: {}", ran.error().detail());
        return status;
    }
    // The exit status does not matter: a first line of output is the version.
    const std::string& raw = ran->stdout_text.empty() ? ran->stderr_text : ran->stdout_text;
    status.version = first_line_trimmed(utf8_lossy(raw));
    return status;
}

std::vector<DependencyStatus> dependency_statuses(const ToolPaths& paths, std::span<const ToolKind> kinds) {
    std::vector<DependencyStatus> statuses;
    statuses.reserve(kinds.size());
    for (const ToolKind kind : kinds) statuses.push_back(probe_tool(paths, kind));
    return statuses;
}

}  // namespace tarvo
