// Which media can serve a clip or the preview: the recorded segments that overlap it, or the
// project's full recording once that is verified. Plain computations on records the caller
// has read, plus file-existence checks; nothing here writes anything.
//
// Shared by the clip export, clip media information, the project snapshot and the
// full-recording clean-up.
#pragma once

#include "model/app_error.hpp"
#include "model/full_recording_contents.hpp"
#include "model/records.hpp"
#include "project/active_project.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace tarvo {

// References into a segment list the caller holds, in the order of that list.
using SegmentSelection = std::vector<const Segment*>;

// The segments whose status is exactly "complete" and whose span [start, start + duration)
// overlaps the half-open range [start_ms, end_ms), in list order. A segment that ends
// where the range starts, or starts where it ends, is not selected.
SegmentSelection complete_segments_in_range(const std::vector<Segment>& segments, std::int64_t start_ms,
                                            std::int64_t end_ms);
SegmentSelection complete_segments_in_range(std::vector<Segment>&&, std::int64_t, std::int64_t) = delete;

// The full recording when it is ready to be played or cut from: its status is exactly
// "completed" and its outputPath names an existing file that is not a folder. Otherwise
// null. Any error of the file-system lookup counts as "not there".
const MasterRecording* master_file_ready(const std::optional<MasterRecording>& master);

// The same test on a record taken over: the record when ready, else none.
std::optional<MasterRecording> verified_master(std::optional<MasterRecording> master);

// The record when its status is "completed", else none. The file is not looked at.
std::optional<MasterRecording> completed_master(std::optional<MasterRecording> master);

// The full recording when it is ready to be played, cut or shown as this project's own: its
// status is "completed" and its file, looked for by its stored name in the project's own
// "exports" (output_file_in_project, so that a project folder that was moved or copied uses its
// own file), may be used there (may_use_export_file, against the identity its build recorded).
// The record comes back with `output_path` naming that file; none for anything else (a stored
// path outside an "exports" folder, a link, a file in an "exports" that leads elsewhere which
// the build did not write). Fails only when the build's record cannot be read.
Result<std::optional<MasterRecording>> own_ready_master(const ActiveProject& project,
                                                        std::optional<MasterRecording> master);

// The file of a segment as stored in the project: the project folder joined with the
// stored relative path. A stored path that is absolute or steps up with ".." gives none,
// which every caller treats as a missing file.
std::optional<std::filesystem::path> segment_source_file(const ActiveProject& project, const Segment& segment);

// What serves a clip export: copies of the selected segments (in timeline order) and, when
// one of their files is missing, the verified full recording's path with what it holds. The
// full recording serves only the selected segments it holds: the others are left out of the
// copies, like gaps.
struct ExportSource {
    std::vector<Segment> segments;
    std::optional<std::filesystem::path> full_recording;
    FullRecordingContents full_recording_contents;
};

// The export source rule. `segments` is the project's whole list as list_segments gives it.
// Fails with "No completed media segments intersect this clip" (also when the full recording
// serves the clip and holds none of its segments), with "Source segments are unavailable and
// the full recording is not ready", or with the error of reading the full-recording row.
Result<ExportSource> choose_export_source(const ActiveProject& project, const Clip& clip,
                                          const std::vector<Segment>& segments);

// The media-information source rule: the first selected segment's file when it exists,
// else the verified full recording. Fails with "No completed media intersects this clip",
// with "The clip media source is unavailable", or with the error of reading the
// full-recording row.
Result<std::filesystem::path> choose_media_info_source(const ActiveProject& project, const Clip& clip,
                                                       const std::vector<Segment>& segments);

}  // namespace tarvo
