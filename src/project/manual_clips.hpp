// Manual clip marking: an IN point now, an OUT point later, and the clip between them.
#pragma once

#include "runtime/runtime.hpp"
#include "model/app_error.hpp"
#include "model/records.hpp"

#include <cstdint>

namespace tarvo {

struct AppState;

// Remembers the IN point for the open project; answers the stored position.
Task<Result<std::int64_t>> start_manual_clip(AppState& state, std::int64_t timestamp_ms);
// Takes the IN point (it is gone whatever follows) and creates the clip up to `timestamp_ms`.
Task<Result<Clip>> end_manual_clip(AppState& state, std::int64_t timestamp_ms);
// Forgets the IN point; never fails.
Task<void> cancel_manual_clip(AppState& state);

}  // namespace tarvo
