// FFmpeg and FFprobe as the media jobs run them: located in the tool folders, started
// hidden with no standard input and the arguments as separate items.
#pragma once

#include "model/app_error.hpp"
#include "runtime/runtime.hpp"
#include "runtime/signal.hpp"
#include "tools/child_process.hpp"
#include "tools/tool_paths.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

// The tool's executable, or DependencyMissing naming it ("ffmpeg", "ffprobe").
Result<std::filesystem::path> require_tool(const ToolPaths& paths, ToolKind kind);

// A hidden child for `program` with these arguments, standard input from /dev/null and
// both outputs piped.
ChildCommand media_tool_command(const std::filesystem::path& program, std::vector<std::string> args);

// How long a check of a media file waits for FFprobe: a hung FFprobe must not hold the job
// or command that asked until the program exits. Reading a file's header, even of hours of
// media on a slow disk, takes well under a second.
inline constexpr std::chrono::seconds kMediaProbeLimit{60};

// Checks a finished media file with FFprobe ("-v error -show_entries format=duration"):
// FFprobe must exit with 0 and report a finite duration above zero, and the file must not be
// empty. Gives that duration in seconds. DependencyMissing without FFprobe; Io when it
// cannot be started or waited for; Process "FFprobe could not validate the exported MP4"
// otherwise; Process "ffprobe did not finish within 60 seconds" when it hangs. Not
// cancellable.
// FFprobe ends with Canceled when `cancel` (the export's) fires.
Task<Result<double>> probe_media_duration(const ToolPaths& paths, std::filesystem::path file,
                                          std::optional<Signal> cancel = std::nullopt);

// FFprobe's printed duration as a finite real above zero, or none ("N/A", "nan", "inf", 0,
// anything else).
std::optional<double> parse_probed_duration(std::string_view text);

}  // namespace tarvo
