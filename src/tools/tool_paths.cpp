/*
 * Maps each ToolKind to its executable name, version argument and path variable, and finds a tool
 * on disk. locate_tool tries the configured tool folders, then the tool's environment variable,
 * then a PATH search. Nothing is cached: each call reads the environment and the file system
 * again.
 */
#include "tools/tool_paths.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

namespace tarvo {

namespace fs = std::filesystem;

// The switch covers all three kinds. The trailing return is reached only for a value outside the
// enum.
std::string_view tool_name(ToolKind kind) {
    switch (kind) {
        case ToolKind::Streamlink: return "streamlink";
        case ToolKind::Ffmpeg: return "ffmpeg";
        case ToolKind::Ffprobe: return "ffprobe";
    }
    return "streamlink";
}

std::string_view tool_version_argument(ToolKind kind) {
    return kind == ToolKind::Streamlink ? "--version" : "-version";
}

std::string_view tool_path_variable(ToolKind kind) {
    switch (kind) {
        case ToolKind::Streamlink: return "TARVO_STREAMLINK_PATH";
        case ToolKind::Ffmpeg: return "TARVO_FFMPEG_PATH";
        case ToolKind::Ffprobe: return "TARVO_FFPROBE_PATH";
    }
    return "TARVO_STREAMLINK_PATH";
}

namespace {

// The error_code overload makes a missing or unreadable path answer false instead of throwing.
bool is_existing_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);  // follows links
}

// The platform's executable search: the PATH folders in order, the first regular file that
// this process may execute. An empty PATH entry means the current folder, as for execvp.
std::optional<fs::path> search_path(std::string_view name) {
    const char* path_env = std::getenv("PATH");
    if (path_env == nullptr) return std::nullopt;
    std::string_view rest(path_env);
    // Walks the entries in order. For PATH "/usr/bin::/bin" it tries /usr/bin/name, then ./name,
    // then /bin/name.
    while (true) {
        const auto colon = rest.find(':');
        const std::string_view entry = rest.substr(0, colon);
        const fs::path candidate = (entry.empty() ? fs::path(".") : fs::path(entry)) / name;
        // Only this PATH search checks the execute permission. The tool folders and the variable
        // accept any regular file.
        if (is_existing_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> locate_tool(const ToolPaths& paths, ToolKind kind) {
    const std::string variable(tool_path_variable(kind));
    // Read up front but consulted only after every tool folder has missed.
    const char* value = std::getenv(variable.c_str());

    for (const auto& dir : paths.dirs) {
        fs::path candidate = dir / tool_name(kind);
        if (is_existing_file(candidate)) return candidate;
    }
    // A set but empty variable is treated as unset.
    if (value != nullptr && *value != '\0') {
        fs::path candidate(value);
        if (is_existing_file(candidate)) return candidate;
    }
    return search_path(tool_name(kind));
}

}  // namespace tarvo
