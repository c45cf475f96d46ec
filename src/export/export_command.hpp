// What FFmpeg is asked to do for one clip export: where the clip starts in its input, how
// much recorded media it covers, whether its streams may be copied, and the argument list.
#pragma once

#include "model/full_recording_contents.hpp"
#include "model/records.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarvo {

// The largest start offset and end difference, in milliseconds, that still let a clip be
// exported by stream copy.
inline constexpr std::int64_t kCopyAlignmentMs = 250;

// True when the state changes nothing in the picture or the sound: canvas "source", crop
// 0.5/0.5, zoom 1, rotation 0, volume 1, not muted, no text layers (reals within 2^-52).
bool is_untouched_editor_state(const ClipEditorState& state);

// Where the clip begins within its input, in milliseconds, never negative. Served by
// segments: from the first selected segment's start. Served by the full recording (which
// holds the segments `contents` names without the time between them): the time of those
// segments before the clip's start, so a clip starting in a gap or in a segment the full
// recording lacks begins at the next segment it holds.
std::int64_t clip_start_offset_ms(const Clip& clip, const std::vector<Segment>& selected,
                                  const std::vector<Segment>& project_segments, bool full_recording_source,
                                  const FullRecordingContents& contents = {});

// The recorded media inside the clip's range: the overlaps of the selected segments with
// it, gaps counting nothing.
std::int64_t clip_media_duration_ms(const Clip& clip, const std::vector<Segment>& selected);

// True when the clip starts at most 250 ms after its first segment and ends within 250 ms
// of its last segment's end.
bool clip_aligned_with_segments(const Clip& clip, const std::vector<Segment>& selected, std::int64_t start_offset_ms);

// Milliseconds as FFmpeg seconds with three decimals ("12.345"); negative counts as 0.
std::string ffmpeg_seconds(std::int64_t ms);

enum class ExportRoute { StreamCopy, Reencode };

struct ExportSettings {
    std::filesystem::path input;  // the concat manifest, or the full recording
    bool concat_input = false;
    std::int64_t start_offset_ms = 0;
    std::int64_t media_duration_ms = 0;
    ExportRoute route = ExportRoute::Reencode;
    std::optional<std::string> video_filter;
    double volume = 1.0;
    bool muted = false;
    std::filesystem::path output;
};

// The argument list (without the program), each path one argument.
//
// Stream copy leaves "-ss" out: an output seek on a concat input drops the video up to the
// next keyframe, even at 0.000, and the copy route only runs for offsets of at most 250 ms;
// "-t" is the offset plus the media duration, so the copy still ends at the clip's end.
// A re-encode of the full recording seeks on the input ("-ss" before "-i"): exact on the
// MP4, and FFmpeg does not decode the media before the clip. A re-encode of segments seeks
// after the input: on a concat input whose files carry their lengths an input seek lands on
// the next key frame (seconds late), while the output seek is exact and decodes at most the
// first segment's lead-in; the filters then see input time (see below).
std::vector<std::string> export_arguments(const ExportSettings& settings);

// The time the filters see at the clip's first frame: the start offset when the clip is cut
// after the filters (a re-encode of segments), else 0. Text layers are shifted by it.
std::int64_t filter_time_of_clip_start_ms(bool concat_input, std::int64_t start_offset_ms);

}  // namespace tarvo
