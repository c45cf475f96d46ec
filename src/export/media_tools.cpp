/*
 * Locates FFmpeg and FFprobe, builds their hidden commands with piped output, and validates a
 * finished file by running FFprobe for its duration and checking that the file is not empty.
 */
#include "export/media_tools.hpp"

#include "model/unicode.hpp"
#include "tools/run_tool.hpp"

#include <charconv>
#include <cmath>

#include <system_error>

namespace tarvo {

namespace fs = std::filesystem;

Result<fs::path> require_tool(const ToolPaths& paths, ToolKind kind) {
    std::optional<fs::path> found = locate_tool(paths, kind);
    // A missing tool becomes DependencyMissing named by tool_name, not an Io error.
    if (!found) return AppError::dependency_missing(std::string(tool_name(kind)));
    return *found;
}

ChildCommand media_tool_command(const fs::path& program, std::vector<std::string> args) {
    ChildCommand command = hidden_command(program);
    command.args = std::move(args);
    // With standard input null, the tool reads end of file at once instead of the parent's input.
    command.stdin_mode = StdinMode::Null;
    command.stdout_mode = OutputMode::Pipe;
    command.stderr_mode = OutputMode::Pipe;
    return command;
}

std::optional<double> parse_probed_duration(std::string_view text) {
    text = trim_white_space(text);
    if (text.empty()) return std::nullopt;
    double value = 0;
    // from_chars must consume the whole trimmed text: "12.5s" stops at the s and is rejected,
    // while "12.5" gives 12.5.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    // "not zero or less" alone would let NaN and infinity through.
    if (!std::isfinite(value) || value <= 0) return std::nullopt;
    return value;
}

Task<Result<double>> probe_media_duration(const ToolPaths& paths, fs::path file, std::optional<Signal> cancel) {
    // A non-zero exit, an unparsable duration, a file-size error or an empty file all end in this
    // same Process error.
    const AppError invalid = AppError::process("FFprobe could not validate the exported MP4");
    TARVO_CO_TRY(fs::path ffprobe, require_tool(paths, ToolKind::Ffprobe));
    ChildCommand command = media_tool_command(
        ffprobe, {"-v", "error", "-show_entries", "format=duration", "-of", "default=noprint_wrappers=1:nokey=1",
                  file.string()});
    TARVO_CO_TRY(ToolOutput output, co_await run_tool(std::move(command), kMediaProbeLimit, std::move(cancel)));
    if (!output.status.success()) co_return invalid;
    std::optional<double> duration = parse_probed_duration(output.stdout_text);
    if (!duration) co_return invalid;
    std::error_code ec;
    // The file is checked after FFprobe has run, so a reported duration does not rescue an empty
    // or unreadable file.
    const std::uintmax_t size = fs::file_size(file, ec);
    if (ec || size == 0) co_return invalid;
    co_return *duration;
}

}  // namespace tarvo
