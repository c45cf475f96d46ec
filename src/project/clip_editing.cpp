/*
 * Changes and deletes the clips of the open project. Each entry point takes a copy of the open
 * project, then hands save_user_edit a description and one synchronous step. For an update, that
 * step rebuilds the clip from its stored row and then writes the row. The rebuild clamps the range
 * to the recorded span, trims title and notes, fits or checks the editor state and builds the
 * warning. A delete's step is a single checked delete.
 */
#include "project/clip_editing.hpp"

#include "database/database.hpp"
#include "lib/app_state.hpp"
#include "model/clock.hpp"
#include "model/editor_state.hpp"
#include "model/gap_warning.hpp"
#include "model/saturating.hpp"
#include "model/unicode.hpp"
#include "project/active_project.hpp"
#include "project/full_recording_lack.hpp"
#include "project/timeline_clips.hpp"
#include "project/user_edit_saving.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

namespace tarvo {

ClipEditorState editor_state_or_stored(const std::optional<ClipEditorState>& requested,
                                       const ClipEditorState& stored) {
    return requested ? *requested : stored;
}

std::string updated_clip_gap_warning(std::int64_t count) {
    return fmt::format("This clip crosses {} timeline gap(s); exported media skips disconnected time.", count);
}

namespace {

// The clip as the update makes it from the stored row. Runs its queries on the caller's thread.
Result<Clip> updated_clip(const ActiveProject& project, const UpdateClipRequest& request) {
    const auto& db = project.database_path;
    // The stored row is the base: its revision, export flag and every field not set below carry
    // over.
    TARVO_TRY(Clip stored, load_clip(db, project.project.id, request.id));

    TARVO_TRY(std::vector<Segment> segments, list_segments(db));
    std::optional<RecordedSpan> span = recorded_span(segments);
    // With no recorded span there is nothing to clamp to, so the update is refused before its
    // range is looked at.
    if (!span) return AppError::validation("No completed media is available");
    const ClipRange range = clamp_to_span(*span, request.start_time_ms, request.end_time_ms);
    const std::int64_t length_ms = saturating_sub(range.end_ms, range.start_ms);
    // Length is measured after clamping. For example, a clamped range of 5000 to 5000 gives 0 and
    // is refused.
    if (length_ms <= 0) {
        return AppError::validation("Clip end must be after its start within the recorded timeline");
    }

    // A title that trims to nothing is refused; notes may trim to empty.
    std::string title(trim_white_space(request.title));
    if (title.empty()) return AppError::validation("Clip title cannot be empty");

    TARVO_TRY(std::vector<TimelineGap> gaps, list_timeline_gaps(db));

    // A state sent by the editor is taken as it is; the stored one is made to fit the new
    // length, so trimming a clip never strands its text layers past its end.
    ClipEditorState editor_state = editor_state_or_stored(request.editor_state, stored.editor_state);
    if (!request.editor_state) fit_text_layers(editor_state, length_ms);
    // The check runs after fitting, so an editor state sent by the request that overruns the new
    // length is refused rather than fitted.
    TARVO_CHECK(validate_editor_state(editor_state, length_ms));

    // Title and notes are left out of this comparison, so an update that changes only them keeps
    // the revision and export flag as they were.
    const bool range_changed = range.start_ms != stored.start_time_ms || range.end_ms != stored.end_time_ms;
    const bool changed = range_changed || clip_differs(editor_state, stored.editor_state);

    Clip updated = std::move(stored);
    updated.start_time_ms = range.start_ms;
    updated.end_time_ms = range.end_ms;
    updated.title = std::move(title);
    updated.notes = std::string(trim_white_space(request.notes));
    updated.updated_at_utc = now_utc_rfc3339();
    updated.editor_state = std::move(editor_state);
    if (changed) updated.edit_revision += 1;
    // export_stale is set here but never cleared, so an earlier unexported change stays stale even
    // when this update changes nothing.
    updated.export_stale = updated.export_stale || changed;
    // The crossed gaps give the base warning. Two crossed gaps give "crosses 2 timeline gap(s)",
    // and none gives no warning.
    const auto crossed = overlapping_items(gaps, range.start_ms, range.end_ms);
    updated.gap_warning = crossed.empty()
                              ? std::nullopt
                              : std::optional<std::string>(
                                    updated_clip_gap_warning(static_cast<std::int64_t>(crossed.size())));
    // Each warning step takes the previous warning as input, so the order gaps, incomplete
    // segments, lacking segments shapes the final text.
    updated.gap_warning =
        with_incomplete_segments_warning(std::move(updated.gap_warning), segments, range.start_ms, range.end_ms);
    TARVO_TRY(FullRecordingContents contents, project_full_recording_contents(db));
    const SegmentFileLookup files(project.root_dir);
    updated.gap_warning = with_lacking_segments_warning(
        std::move(updated.gap_warning),
        FullRecordingLack(segments, contents, files).segments_lacking(range.start_ms, range.end_ms));
    return updated;
}

}  // namespace

Task<Result<Clip>> update_clip(AppState& state, UpdateClipRequest request) {
    TARVO_CO_TRY(ActiveProject project, co_await active_project(state));
    // The description uses the request's times as sent, before clamping.
    std::string what = fmt::format("Change the clip {} to \"{}\" from {} ms to {} ms", request.id,
                                   trim_white_space(request.title), request.start_time_ms, request.end_time_ms);
    // From the read of the stored clip to the write, one try: the revision is counted on from
    // the row as it is.
    Clip updated;
    // updated is filled by reference on each attempt. A failed save returns its error, so the
    // caller gets updated only once it was written.
    auto attempt = [&project, &request, &updated]() -> Status {
        TARVO_TRY(updated, updated_clip(project, request));
        return update_clip_row(project.database_path, updated);
    };
    TARVO_CO_CHECK(co_await save_user_edit(state, project, std::move(what), std::move(attempt)));
    co_return updated;
}

Task<Status> delete_clip(AppState& state, std::string clip_id) {
    TARVO_CO_TRY(ActiveProject project, co_await active_project(state));
    std::string what = fmt::format("Delete the clip {}", clip_id);
    // The checked delete runs as the single step of save_user_edit, like update_clip's attempt.
    auto write = [&project, &clip_id] { return delete_clip_checked(project.database_path, project.project.id, clip_id); };
    co_return co_await save_user_edit(state, project, std::move(what), std::move(write));
}

}  // namespace tarvo
