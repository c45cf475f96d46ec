#include "export/export_command.hpp"

#include "model/saturating.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tarvo {

namespace {

constexpr double kTolerance = std::numeric_limits<double>::epsilon();

// Strictly below the tolerance; a NaN is never close.
bool close_to(double value, double target) { return std::abs(value - target) < kTolerance; }

// Saturates: a stored segment may end past the 64-bit range.
std::int64_t segment_end(const Segment& s) { return saturating_add(s.timeline_start_ms, s.duration_ms); }

}  // namespace

bool is_untouched_editor_state(const ClipEditorState& state) {
    return state.canvas_preset == CanvasPreset::Source && close_to(state.crop_x, 0.5) && close_to(state.crop_y, 0.5) &&
           close_to(state.zoom, 1.0) && state.rotation == 0 && close_to(state.volume, 1.0) && !state.muted &&
           state.text_layers.empty();
}

std::int64_t clip_start_offset_ms(const Clip& clip, const std::vector<Segment>& selected,
                                  const std::vector<Segment>& project_segments, bool full_recording_source,
                                  const FullRecordingContents& contents) {
    if (!full_recording_source) {
        if (selected.empty()) return 0;
        return std::max<std::int64_t>(0, clip.start_time_ms - selected.front().timeline_start_ms);
    }
    std::int64_t total = 0;
    for (const Segment& s : project_segments) {
        if (s.timeline_start_ms >= clip.start_time_ms) break;
        // A segment the full recording lacks takes no time in it, like a gap.
        if (!contents.holds(s)) continue;
        if (segment_end(s) > clip.start_time_ms) {
            total = saturating_add(total, saturating_sub(clip.start_time_ms, s.timeline_start_ms));
            break;
        }
        total = saturating_add(total, s.duration_ms);
    }
    return std::max<std::int64_t>(0, total);
}

std::int64_t clip_media_duration_ms(const Clip& clip, const std::vector<Segment>& selected) {
    std::int64_t total = 0;
    for (const Segment& s : selected) {
        const std::int64_t overlap = saturating_sub(std::min(segment_end(s), clip.end_time_ms),
                                                    std::max(s.timeline_start_ms, clip.start_time_ms));
        total = saturating_add(total, std::max<std::int64_t>(0, overlap));
    }
    return total;
}

bool clip_aligned_with_segments(const Clip& clip, const std::vector<Segment>& selected, std::int64_t start_offset_ms) {
    if (selected.empty()) return false;
    const std::int64_t end_difference = segment_end(selected.back()) - clip.end_time_ms;
    return start_offset_ms <= kCopyAlignmentMs && std::abs(end_difference) < kCopyAlignmentMs + 1;
}

std::string ffmpeg_seconds(std::int64_t ms) {
    return fmt::format("{:.3f}", static_cast<double>(std::max<std::int64_t>(0, ms)) / 1000.0);
}

std::int64_t filter_time_of_clip_start_ms(bool concat_input, std::int64_t start_offset_ms) {
    return concat_input ? std::max<std::int64_t>(0, start_offset_ms) : 0;
}

std::vector<std::string> export_arguments(const ExportSettings& s) {
    const bool copy = s.route == ExportRoute::StreamCopy;
    std::vector<std::string> args = {"-hide_banner", "-y"};
    if (s.concat_input) args.insert(args.end(), {"-f", "concat", "-safe", "0"});
    const bool input_seek = !copy && !s.concat_input;
    if (input_seek) args.insert(args.end(), {"-ss", ffmpeg_seconds(s.start_offset_ms)});
    args.insert(args.end(), {"-i", s.input.string()});
    if (!copy && s.concat_input) args.insert(args.end(), {"-ss", ffmpeg_seconds(s.start_offset_ms)});
    const std::int64_t length_ms =
        copy ? saturating_add(s.start_offset_ms, s.media_duration_ms) : s.media_duration_ms;
    args.insert(args.end(), {"-t", ffmpeg_seconds(length_ms)});
    args.insert(args.end(), {"-map", "0:v:0?", "-map", "0:a:0?"});
    if (copy) {
        args.insert(args.end(), {"-c", "copy"});
    } else {
        if (s.video_filter) args.insert(args.end(), {"-vf", *s.video_filter});
        if (s.muted) {
            args.emplace_back("-an");
        } else if (std::abs(s.volume - 1.0) > kTolerance) {
            args.insert(args.end(), {"-af", fmt::format("volume={:.3f}", s.volume)});
        }
        // Each picture keeps its own time, to the input's precision. At a constant rate FFmpeg
        // fills the step from the clip's start to its first picture: a start half a frame or more
        // before a picture doubled that picture and pushed every later one a slot on, past the
        // clip's end; and times rounded to whole frames drop a last picture that lies less than
        // a frame before the end.
        args.insert(args.end(), {"-fps_mode", "vfr", "-enc_time_base:v", "-1", "-c:v", "libx264", "-preset", "medium",
                                 "-crf", "20", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "192k"});
    }
    args.insert(args.end(), {"-movflags", "+faststart", "-progress", "pipe:1", "-nostats", s.output.string()});
    return args;
}

}  // namespace tarvo
