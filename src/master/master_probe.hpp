// FFprobe's part in a full-recording build: the frame size of the first segment, which sets
// the size of a re-encode, and the check that a finished file is a full recording worth
// keeping.
#pragma once

#include "master/master_command_lines.hpp"
#include "model/app_error.hpp"
#include "runtime/runtime.hpp"
#include "tools/tool_paths.hpp"

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace tarvo {

// The size of the segment's first video stream, made usable for libx264 (see
// parse_probed_frame_size). FFprobe's exit status is not looked at: a segment it cannot
// read gives 1920 x 1080. DependencyMissing ("ffprobe") or Io when FFprobe cannot be run.
Task<Result<FrameSize>> probe_master_frame_size(const ToolPaths& tools, std::filesystem::path segment);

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

// The shortest duration that covers sources of `source_duration_ms`: the sum less
// max(2 s, 1 %), which absorbs the rounding of segment durations but not a lost segment.
std::int64_t required_master_duration_ms(std::int64_t source_duration_ms);

// The verdict on a probed file of `size_bytes`: Process "FFprobe could not validate the
// H.264/AAC full recording" unless FFprobe succeeded, the video is H.264, the audio AAC or
// absent, the file not empty and its duration positive; then Validation "The full
// recording is shorter than its source segments (...)" unless it covers the sources.
Status judge_master_file(const MasterProbeFacts& facts, bool probe_succeeded, std::uintmax_t size_bytes,
                         std::int64_t source_duration_ms);

// Probes the file with FFprobe and judges it. A full recording that silently lost segments
// must never pass: the source segments may be deleted on the strength of this check.
Task<Status> validate_master_file(std::filesystem::path file, const ToolPaths& tools,
                                  std::int64_t source_duration_ms);

}  // namespace tarvo
