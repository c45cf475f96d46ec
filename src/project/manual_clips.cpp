#include "project/manual_clips.hpp"

#include "lib/app_state.hpp"
#include "project/active_project.hpp"
#include "project/timeline_clips.hpp"

#include <optional>
#include <utility>

namespace tarvo {

namespace {
constexpr std::string_view kNoManualStart = "Start a manual clip first";
}  // namespace

Task<Result<std::int64_t>> start_manual_clip(AppState& state, std::int64_t timestamp_ms) {
    if (timestamp_ms < 0) co_return AppError::validation("Clip start cannot be negative");
    TARVO_CO_TRY(ActiveProject project, co_await active_project(state));

    auto pending = co_await state.manual_clip_start.lock();
    // An IN point set in another project counts as none here, as it does for end_manual_clip:
    // the user cannot see it, so it must not hold up a new one.
    if (pending->has_value() && (*pending)->project_id == project.project.id) {
        co_return AppError::validation("A manual clip is already in progress");
    }
    ManualClipStart start;
    start.project_id = project.project.id;
    start.timestamp_ms = timestamp_ms;
    *pending = std::move(start);
    co_return timestamp_ms;
}

Task<Result<Clip>> end_manual_clip(AppState& state, std::int64_t timestamp_ms) {
    auto pending = co_await state.manual_clip_start.lock();
    std::optional<ManualClipStart> start = std::exchange(*pending, std::nullopt);
    pending.unlock();
    if (!start) co_return AppError::validation(std::string(kNoManualStart));

    TARVO_CO_TRY(ActiveProject project, co_await active_project(state));
    if (start->project_id != project.project.id) co_return AppError::validation(std::string(kNoManualStart));
    co_return co_await create_numbered_clip(state, project, start->timestamp_ms, timestamp_ms);
}

Task<void> cancel_manual_clip(AppState& state) {
    auto pending = co_await state.manual_clip_start.lock();
    pending->reset();
}

}  // namespace tarvo
