// FFprobe's part in a full-recording build: the frame size of the first segment, which sets
// the size of a re-encode, and the check that a finished file is a full recording worth
// keeping.
#pragma once

#include "master/master_command_lines.hpp"
#include "model/app_error.hpp"
#include "runtime/runtime.hpp"
#include "runtime/signal.hpp"
#include "tools/tool_paths.hpp"

#include <chrono>
#include <cstdint>
#include <vector>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tarvo {

// The size of the segment's first video stream, made usable for libx264 (see
// parse_probed_frame_size). FFprobe's exit status is not looked at: a segment it cannot
// read gives 1920 x 1080. DependencyMissing ("ffprobe") or Io when FFprobe cannot be run.
// FFprobe gets kMediaProbeLimit to answer (Process when it does not) and is killed when the
// build's `cancel` fires (Canceled): a hung FFprobe must not hold the build's Cancel nor the exit.
Task<Result<FrameSize>> probe_master_frame_size(const ToolPaths& tools, std::filesystem::path segment,
                                                std::optional<Signal> cancel = std::nullopt);

// What FFprobe's JSON answer says of a file.
struct MasterProbeFacts {
    bool has_h264_video = false;
    // Every audio stream is AAC (no audio at all is fine); false without a stream list.
    bool audio_acceptable = false;
    // format.duration in seconds; 0 when missing or unreadable.
    double duration_seconds = 0;
};

// Serialization with the reader's message when the text is not JSON.
Result<MasterProbeFacts> read_master_probe(std::string_view json_text);

// What a full recording must hold: the summed duration of its sources, and how much
// shorter than that a file that holds every one of them may still come out.
struct SourceCoverage {
    std::int64_t duration_ms = 0;
    std::int64_t margin_ms = 0;
};

// A stream-copied join of intact segments comes out a little longer than the sum of their
// measured durations, and a re-encode a few milliseconds per segment shorter at most; so
// each segment may come up kCoverageSlackPerSegmentMs short. The margin never reaches half
// the shortest segment, so a file that lost any one segment never passes.
inline constexpr std::int64_t kCoverageSlackPerSegmentMs = 20;
std::int64_t coverage_margin_ms(std::int64_t segment_count, std::int64_t shortest_segment_ms);

// The coverage of these segment durations (milliseconds), the sum saturating.
SourceCoverage coverage_of(const std::vector<std::int64_t>& durations_ms);

// The verdict on a probed file of `size_bytes`: Process "FFprobe could not validate the
// H.264/AAC full recording" unless FFprobe succeeded, the video is H.264, the audio AAC or
// absent, the file not empty and its duration positive; then Validation "The full
// recording is shorter than its source segments (...)" unless it covers the sources.
Status judge_master_file(const MasterProbeFacts& facts, bool probe_succeeded, std::uintmax_t size_bytes,
                         const SourceCoverage& sources);

// Probes the file with FFprobe (given kMediaProbeLimit to answer) and judges it. A full recording that silently lost segments
// must never pass: the source segments may be deleted on the strength of this check.
// FFprobe ends with Canceled when `cancel` fires.
Task<Status> validate_master_file(std::filesystem::path file, const ToolPaths& tools, SourceCoverage sources,
                                  std::optional<Signal> cancel = std::nullopt);

// A second look at a file that already validated (the full recording once it has taken its
// final name, or again on the next opening): whether it passed, failed its check, or got no
// verdict at all.
struct MasterFileRecheck {
    enum class Outcome { Passed, Failed, NoVerdict };
    Outcome outcome = Outcome::NoVerdict;
    // Why the file failed, or why there was no verdict; none when it passed.
    std::optional<AppError> error;
};

// Probes and judges the file as validate_master_file does, but a check that said nothing about
// the file is no verdict: FFprobe could not be run, did not answer within kMediaProbeLimit, was
// canceled (`cancel` fired) or was ended by a signal. Only an FFprobe that exited on its own
// can fail the file.
Task<MasterFileRecheck> recheck_master_file(std::filesystem::path file, const ToolPaths& tools,
                                            SourceCoverage sources, std::optional<Signal> cancel = std::nullopt);

}  // namespace tarvo
