// Markers and notes on the project's timeline.
#pragma once

#include "runtime/runtime.hpp"
#include "model/app_error.hpp"
#include "model/records.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvo {

struct AppState;

// The only marker types there are, compared byte for byte.
inline constexpr std::array<std::string_view, 7> kMarkerTypes = {
    "note", "marker", "clip_start", "clip_end", "possible_highlight", "editing_instruction", "priority_moment",
};

// The type, then the time, then the priority; the first failure is the answer.
Status validate_marker(std::string_view marker_type, std::int64_t timestamp_ms, std::int64_t priority);

// The body of add_marker and add_note: validates, then inserts into the open project.
Task<Result<Marker>> create_marker(AppState& state, AddMarkerRequest request);
// add_note: a marker of type "note" with priority 0.
Task<Result<Marker>> add_note(AppState& state, std::int64_t timestamp_ms, std::string text);
// Changes a marker's time, type, text and priority; keeps its id and creation time.
Task<Result<Marker>> update_marker(AppState& state, UpdateMarkerRequest request);
Task<Status> delete_marker(AppState& state, std::string marker_id);

}  // namespace tarvo
