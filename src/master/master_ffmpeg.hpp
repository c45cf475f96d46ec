// One FFmpeg run of a full-recording build: started hidden with piped output, its progress
// reported by read_master_progress, its diagnostics kept for the error text, its exit raced
// against the build's cancellation signal.
#pragma once

#include "lib/app_handle.hpp"
#include "master/master_command_lines.hpp"
#include "runtime/signal.hpp"
#include "tools/child_process.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tarvo {

struct MasterRun {
    AppHandle app;
    std::filesystem::path root_dir;  // the project folder, to name an unreadable segment
    std::filesystem::path database_path;
    std::string master_id;
    std::string project_id;
    std::filesystem::path ffmpeg;
    std::filesystem::path manifest;
    std::filesystem::path output;  // the partial file
    std::int64_t total_ms = 0;     // the divisor of the progress fraction
    bool stream_copy = true;
    std::optional<FrameSize> frame;  // re-encode only; none: 1920 x 1080
};

// Runs FFmpeg once. Io when it cannot be started or waited for; Canceled when the signal
// fires while it runs (FFmpeg is killed, and its progress reader is given a moment to finish
// and then silenced, so that no late "finalizing" report follows the build's end); Process
// with the last non-blank diagnostics line (URLs redacted), or "FFmpeg master export
// failed", when it exits with anything but 0. Validation "Source segment {} could not be
// read" when the concat demuxer could not open a listed segment, whatever the exit code:
// the output then lacks that segment and every one after it.
Task<Status> run_master_ffmpeg(MasterRun run, Signal cancel);

}  // namespace tarvo
