// Changing and deleting a clip that exists.
#pragma once

#include "runtime/runtime.hpp"
#include "model/app_error.hpp"
#include "model/records.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tarvo {

struct AppState;

// The request's editor state when it gives one, else a copy of the stored one.
ClipEditorState editor_state_or_stored(const std::optional<ClipEditorState>& requested,
                                       const ClipEditorState& stored);

// "This clip crosses {} timeline gap(s); exported media skips disconnected time." The
// answer of update_clip words its warning this way, unlike a new clip or a snapshot.
std::string updated_clip_gap_warning(std::int64_t count);

// Trims, re-clamps and validates the clip, raises its edit revision when its range or
// editor state changed, and stores it. Answers the clip as written.
Task<Result<Clip>> update_clip(AppState& state, UpdateClipRequest request);

// Deletes the clip and its export rows, unless one of its exports is queued or running.
Task<Status> delete_clip(AppState& state, std::string clip_id);

}  // namespace tarvo
