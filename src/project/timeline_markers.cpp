/*
 * Validates, creates, changes and deletes the project's markers; a note is a marker of type
 * "note". Every write runs through save_user_edit with a sentence naming the edit, which is logged
 * if the edit is given up. Text is trimmed of white space before it is stored or named. Creation
 * builds the whole marker once, so every retry writes the same id and times; an update builds its
 * row inside each try.
 */
#include "project/timeline_markers.hpp"

#include "database/database.hpp"
#include "lib/app_state.hpp"
#include "model/clock.hpp"
#include "model/ids.hpp"
#include "model/unicode.hpp"
#include "project/active_project.hpp"
#include "project/user_edit_saving.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace tarvo {

// A timestamp of 0 and priorities 0 to 3 pass; a priority of 4, or a type that differs from every
// entry of kMarkerTypes in case or spacing, fails.
Status validate_marker(std::string_view marker_type, std::int64_t timestamp_ms, std::int64_t priority) {
    if (std::find(kMarkerTypes.begin(), kMarkerTypes.end(), marker_type) == kMarkerTypes.end()) {
        return AppError::validation("Unsupported marker type");
    }
    if (timestamp_ms < 0) return AppError::validation("Marker time cannot be negative");
    if (priority < 0 || priority > 3) return AppError::validation("Marker priority must be between 0 and 3");
    return ok_status();
}

Task<Result<Marker>> create_marker(AppState& state, AddMarkerRequest request) {
    // Validation comes first, so a bad request fails even with no open project.
    TARVO_CO_CHECK(validate_marker(request.marker_type, request.timestamp_ms, request.priority));
    TARVO_CO_TRY(ActiveProject project, co_await active_project(state));
    const std::string now = now_utc_rfc3339();

    Marker marker;
    // The id and times are set outside the write, so a retry inserts the same marker.
    marker.id = new_uuid();
    marker.project_id = project.project.id;
    marker.timestamp_ms = request.timestamp_ms;
    marker.marker_type = std::move(request.marker_type);
    marker.text = std::string(trim_white_space(request.text));
    marker.priority = request.priority;
    marker.created_at_utc = now;
    marker.updated_at_utc = now;
    // The same trimmed text goes into this sentence as into the row.
    std::string what = fmt::format("Add a {} at {} ms: \"{}\"", marker.marker_type, marker.timestamp_ms, marker.text);
    // Captures by reference: project and marker live in this coroutine's frame until the awaited
    // save ends.
    auto write = [&project, &marker] { return insert_marker(project.database_path, marker); };
    TARVO_CO_CHECK(co_await save_user_edit(state, project, std::move(what), std::move(write)));
    co_return marker;
}

Task<Result<Marker>> add_note(AppState& state, std::int64_t timestamp_ms, std::string text) {
    AddMarkerRequest request;
    request.timestamp_ms = timestamp_ms;
    request.marker_type = "note";
    request.text = std::move(text);
    // Priority 0 is the lowest that validate_marker accepts.
    request.priority = 0;
    co_return co_await create_marker(state, std::move(request));
}

Task<Result<Marker>> update_marker(AppState& state, UpdateMarkerRequest request) {
    // Checked before the project is looked up and before any try.
    TARVO_CO_CHECK(validate_marker(request.marker_type, request.timestamp_ms, request.priority));
    TARVO_CO_TRY(ActiveProject project, co_await active_project(state));
    std::string what = fmt::format("Change the marker {} to a {} at {} ms: \"{}\"", request.id, request.marker_type,
                                   request.timestamp_ms, trim_white_space(request.text));
    // The answer is built from the stored row, read in the same try as the write.
    Marker marker;
    auto attempt = [&project, &request, &marker]() -> Status {
        // Read again on each try, so a marker deleted meanwhile fails with "not found" rather than
        // being written back.
        TARVO_TRY(std::vector<Marker> markers, list_markers(project.database_path));
        auto stored = std::find_if(markers.begin(), markers.end(),
                                   [&](const Marker& candidate) { return candidate.id == request.id; });
        // A validation error is not a busy database, so save_user_edit returns it at once without
        // retrying.
        if (stored == markers.end()) return AppError::validation("Marker was not found");
        marker.id = stored->id;
        // Set from the open project, not from the stored row.
        marker.project_id = project.project.id;
        marker.timestamp_ms = request.timestamp_ms;
        marker.marker_type = request.marker_type;
        marker.text = std::string(trim_white_space(request.text));
        marker.priority = request.priority;
        marker.created_at_utc = stored->created_at_utc;
        // Taken in the try that writes, so a retried edit carries the time it was saved.
        marker.updated_at_utc = now_utc_rfc3339();
        return update_marker_row(project.database_path, marker);
    };
    TARVO_CO_CHECK(co_await save_user_edit(state, project, std::move(what), std::move(attempt)));
    co_return marker;
}

Task<Status> delete_marker(AppState& state, std::string marker_id) {
    TARVO_CO_TRY(ActiveProject project, co_await active_project(state));
    std::string what = fmt::format("Delete the marker {}", marker_id);
    // The project id goes with the marker id, so only a marker of the open project is deleted.
    auto write = [&project, &marker_id] { return delete_marker_row(project.database_path, project.project.id, marker_id); };
    co_return co_await save_user_edit(state, project, std::move(what), std::move(write));
}

}  // namespace tarvo
