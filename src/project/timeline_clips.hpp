// Creating clips on the project's timeline: an explicit range, the last 30/60/120 seconds,
// or the range between a manual IN and OUT point all end in create_clip_on_timeline.
#pragma once

#include "runtime/runtime.hpp"
#include "model/app_error.hpp"
#include "model/records.hpp"
#include "project/active_project.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvo {

struct AppState;

// The stretch of the timeline the segment rows cover: the smallest start to the largest end.
struct RecordedSpan {
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;
};

// None when there are no segment rows.
std::optional<RecordedSpan> recorded_span(const std::vector<Segment>& segments);

// A wanted range fitted into the span. The start is raised to the span start but not
// lowered to its end; the result may be empty (start not below end).
struct ClipRange {
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;
};
ClipRange clamp_to_span(RecordedSpan span, std::int64_t start_ms, std::int64_t end_ms);

// "Clip {:03} — {:02}-{:02}-{:02}": the clip number and the start as hours (not wrapped),
// minutes and seconds.
std::string clip_title(std::int64_t clip_number, std::int64_t start_ms);

// Fits the range into the recorded span, numbers and names the clip and computes its gap
// warning, with the default editor state: the clip as it is to be stored. Runs its queries on
// the caller's thread.
Result<Clip> create_clip_on_timeline(const ActiveProject& project, std::int64_t start_ms, std::int64_t end_ms);

// create_clip_on_timeline and the clip's save as one edit (save_user_edit): tried again as a
// whole while another program holds the database. Edits of a project take turns, so clips
// created at the same moment are numbered one after the other.
Task<Result<Clip>> create_numbered_clip(AppState& state, const ActiveProject& project, std::int64_t start_ms,
                                        std::int64_t end_ms);

// create_clip: the request's range on the open project.
Task<Result<Clip>> create_clip(AppState& state, CreateClipRequest request);

// create_retrospective_clip: the `seconds` (30, 60 or 120) before `current_time_ms`, both
// kept within the recorded span.
Task<Result<Clip>> create_retrospective_clip(AppState& state, std::int64_t current_time_ms, std::int64_t seconds);

}  // namespace tarvo
