// The project store's commands: opening a project, its snapshot, markers, notes and clips.
#include "lib/commands/commands.hpp"

#include "lib/app_state.hpp"
#include "model/records.hpp"

namespace tarvo::commands {

Task<CommandResult> open_project(AppHandle, CommandArgs args) {
    TARVO_CO_TRY(std::string path, args.text("path"));
    (void)path;
    co_return not_built("open_project");
}

Task<CommandResult> get_project_snapshot(AppHandle app, CommandArgs) {
    auto project = co_await app.state().project.lock();
    if (!project->has_value()) co_return AppError::project_not_open();
    co_return not_built("get_project_snapshot");
}

Task<CommandResult> add_marker(AppHandle, CommandArgs args) {
    TARVO_CO_TRY(AddMarkerRequest request, args.get<AddMarkerRequest>("request"));
    (void)request;
    co_return not_built("add_marker");
}

Task<CommandResult> add_note(AppHandle, CommandArgs args) {
    TARVO_CO_TRY(std::int64_t timestamp_ms, args.integer("timestampMs"));
    TARVO_CO_TRY(std::string text, args.text("text"));
    (void)timestamp_ms;
    (void)text;
    co_return not_built("add_note");
}

Task<CommandResult> update_marker(AppHandle, CommandArgs args) {
    TARVO_CO_TRY(UpdateMarkerRequest request, args.get<UpdateMarkerRequest>("request"));
    (void)request;
    co_return not_built("update_marker");
}

Task<CommandResult> delete_marker(AppHandle, CommandArgs args) {
    TARVO_CO_TRY(std::string id, args.text("id"));
    (void)id;
    co_return not_built("delete_marker");
}

Task<CommandResult> create_clip(AppHandle, CommandArgs args) {
    TARVO_CO_TRY(CreateClipRequest request, args.get<CreateClipRequest>("request"));
    (void)request;
    co_return not_built("create_clip");
}

Task<CommandResult> update_clip(AppHandle, CommandArgs args) {
    TARVO_CO_TRY(UpdateClipRequest request, args.get<UpdateClipRequest>("request"));
    (void)request;
    co_return not_built("update_clip");
}

Task<CommandResult> delete_clip(AppHandle, CommandArgs args) {
    TARVO_CO_TRY(std::string id, args.text("id"));
    (void)id;
    co_return not_built("delete_clip");
}

Task<CommandResult> start_manual_clip(AppHandle, CommandArgs args) {
    TARVO_CO_TRY(std::int64_t timestamp_ms, args.integer("timestampMs"));
    (void)timestamp_ms;
    co_return not_built("start_manual_clip");
}

Task<CommandResult> end_manual_clip(AppHandle, CommandArgs args) {
    TARVO_CO_TRY(std::int64_t timestamp_ms, args.integer("timestampMs"));
    (void)timestamp_ms;
    co_return not_built("end_manual_clip");
}

// Forgets a remembered manual clip start; never fails.
Task<CommandResult> cancel_manual_clip(AppHandle app, CommandArgs) {
    auto start = co_await app.state().manual_clip_start.lock();
    start->reset();
    co_return json_null();
}

Task<CommandResult> create_retrospective_clip(AppHandle, CommandArgs args) {
    TARVO_CO_TRY(std::int64_t current_time_ms, args.integer("currentTimeMs"));
    TARVO_CO_TRY(std::int64_t seconds, args.integer("seconds"));
    (void)current_time_ms;
    (void)seconds;
    co_return not_built("create_retrospective_clip");
}

}  // namespace tarvo::commands
