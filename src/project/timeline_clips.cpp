/*
 * Builds clips on the recorded timeline and saves them. create_clip and create_retrospective_clip
 * first find the open project, then hand an attempt to save_user_edit, which runs it again while
 * another program holds the database. Each attempt reads the segments, fits the range into their
 * span, builds the clip with create_clip_on_timeline and inserts it. The clip is written into a
 * variable the attempt captures by reference, so what is returned is the clip from the try that
 * was saved.
 */
#include "project/timeline_clips.hpp"

#include "database/database.hpp"
#include "lib/app_state.hpp"
#include "model/clock.hpp"
#include "model/gap_warning.hpp"
#include "model/ids.hpp"
#include "model/saturating.hpp"
#include "project/full_recording_lack.hpp"
#include "project/user_edit_saving.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tarvo {

namespace {

constexpr std::string_view kNoSegmentsYet = "No completed recording segments are available yet";
constexpr std::string_view kEmptyRange = "Clip end must be after its start within the recorded timeline";

// Turns an empty segment list into a validation error, so callers never fit a range into a span
// that does not exist.
Result<RecordedSpan> require_recorded_span(const std::vector<Segment>& segments) {
    std::optional<RecordedSpan> span = recorded_span(segments);
    if (!span) return AppError::validation(std::string(kNoSegmentsYet));
    return *span;
}

}  // namespace

// Seeded from the first segment rather than from zero, so a recording that starts late has no
// false start at 0. For rows at 0 + 4000 and 10000 + 3000 the span is {0, 13000}, the hole between
// them included. saturating_add keeps a huge duration from wrapping the end.
std::optional<RecordedSpan> recorded_span(const std::vector<Segment>& segments) {
    if (segments.empty()) return std::nullopt;
    RecordedSpan span{segments.front().timeline_start_ms,
                      saturating_add(segments.front().timeline_start_ms, segments.front().duration_ms)};
    for (const Segment& segment : segments) {
        span.start_ms = std::min(span.start_ms, segment.timeline_start_ms);
        span.end_ms = std::max(span.end_ms, saturating_add(segment.timeline_start_ms, segment.duration_ms));
    }
    return span;
}

// With span {1000, 9000}: 500..12000 gives {1000, 9000}; 9500..9800 gives {9500, 9000}, which is
// empty; an end before the span is raised to 1000, so the range is empty too.
ClipRange clamp_to_span(RecordedSpan span, std::int64_t start_ms, std::int64_t end_ms) {
    ClipRange range;
    range.start_ms = std::max(start_ms, span.start_ms);
    range.end_ms = std::min(std::max(end_ms, span.start_ms), span.end_ms);
    return range;
}

// Start 3,725,000 ms as clip 7: hours 1, minutes 3725 % 3600 / 60 = 2, seconds 3725 % 60 = 5,
// giving "Clip 007 — 01-02-05".
std::string clip_title(std::int64_t clip_number, std::int64_t start_ms) {
    const std::int64_t hours = start_ms / 3'600'000;
    const std::int64_t minutes = (start_ms / 1000 % 3600) / 60;
    const std::int64_t seconds = start_ms / 1000 % 60;
    return fmt::format("Clip {:03} \u2014 {:02}-{:02}-{:02}", clip_number, hours, minutes, seconds);
}

Result<Clip> create_clip_on_timeline(const ActiveProject& project, std::int64_t start_ms, std::int64_t end_ms) {
    const auto& db = project.database_path;
    TARVO_TRY(std::vector<Segment> segments, list_segments(db));
    TARVO_TRY(RecordedSpan span, require_recorded_span(segments));
    const ClipRange range = clamp_to_span(span, start_ms, end_ms);
    // An empty range is refused here, before the clip list or the gaps are read.
    if (range.start_ms >= range.end_ms) return AppError::validation(std::string(kEmptyRange));

    // Clips are numbered by how many exist now, so a number can repeat after a delete.
    TARVO_TRY(std::vector<Clip> existing, list_clips(db));
    // Counted within the attempt, so a retry recounts the clips another edit may have added.
    const std::int64_t clip_number = static_cast<std::int64_t>(existing.size()) + 1;
    const std::string now = now_utc_rfc3339();
    TARVO_TRY(std::vector<TimelineGap> gaps, list_timeline_gaps(db));

    Clip clip;
    clip.id = new_uuid();
    clip.project_id = project.project.id;
    clip.start_time_ms = range.start_ms;
    clip.end_time_ms = range.end_ms;
    clip.title = clip_title(clip_number, range.start_ms);
    clip.notes = "";
    clip.status = "ready";
    clip.target_format = "mp4";
    clip.created_at_utc = now;
    clip.updated_at_utc = now;
    // The warning is built in layers: the timeline gaps, then incomplete segments, then segments
    // the full recording lacks, each over the clipped range.
    TARVO_TRY(FullRecordingContents contents, project_full_recording_contents(db));
    const SegmentFileLookup files(project.root_dir);
    clip.gap_warning = with_lacking_segments_warning(
        with_incomplete_segments_warning(clip_gap_warning(gaps, range.start_ms, range.end_ms), segments, range.start_ms,
                                         range.end_ms),
        FullRecordingLack(segments, contents, files).segments_lacking(range.start_ms, range.end_ms));
    clip.editor_state = ClipEditorState{};
    clip.edit_revision = 0;
    clip.export_stale = false;
    return clip;
}

Task<Result<Clip>> create_numbered_clip(AppState& state, const ActiveProject& project, std::int64_t start_ms,
                                        std::int64_t end_ms) {
    std::string what = fmt::format("Create a clip from {} ms to {} ms", start_ms, end_ms);
    Clip clip;
    // Runs once per try; the range is fitted again each time, against the segments read in that
    // try.
    auto attempt = [&project, &clip, start_ms, end_ms]() -> Status {
        TARVO_TRY(clip, create_clip_on_timeline(project, start_ms, end_ms));
        return insert_clip(project.database_path, clip);
    };
    TARVO_CO_CHECK(co_await save_user_edit(state, project, std::move(what), std::move(attempt)));
    co_return clip;
}

Task<Result<Clip>> create_clip(AppState& state, CreateClipRequest request) {
    TARVO_CO_TRY(ActiveProject project, co_await active_project(state));
    co_return co_await create_numbered_clip(state, project, request.start_time_ms, request.end_time_ms);
}

Task<Result<Clip>> create_retrospective_clip(AppState& state, std::int64_t current_time_ms, std::int64_t seconds) {
    // Checked before the project is looked up, so an unsupported length touches no database.
    if (seconds != 30 && seconds != 60 && seconds != 120) {
        co_return AppError::validation("Retrospective clips must be 30, 60, or 120 seconds");
    }
    TARVO_CO_TRY(ActiveProject project, co_await active_project(state));
    std::string what = fmt::format("Create a clip of the {} seconds before {} ms", seconds, current_time_ms);
    Clip clip;
    auto attempt = [&project, &clip, current_time_ms, seconds]() -> Status {
        TARVO_TRY(std::vector<Segment> segments, list_segments(project.database_path));
        TARVO_TRY(RecordedSpan span, require_recorded_span(segments));
        // The current time is clamped first, so a time past the recording ends the clip at the
        // recording's end.
        const std::int64_t end_ms = std::clamp(current_time_ms, span.start_ms, span.end_ms);
        // Span {0, 50000}, current 80000, 60 s: end 50000, start max(-10000, 0) = 0. A current
        // time before the span gives start = end, which create_clip_on_timeline refuses as empty.
        const std::int64_t start_ms = std::max(saturating_sub(end_ms, seconds * 1000), span.start_ms);
        TARVO_TRY(clip, create_clip_on_timeline(project, start_ms, end_ms));
        return insert_clip(project.database_path, clip);
    };
    TARVO_CO_CHECK(co_await save_user_edit(state, project, std::move(what), std::move(attempt)));
    co_return clip;
}

}  // namespace tarvo
