// The media jobs' commands: clip exports, the full recording, media information, clean-up.
#include "lib/commands/commands.hpp"

#include "export/clip_media_info.hpp"
#include "export/start_export.hpp"
#include "lib/app_state.hpp"

namespace tarvo::commands {

Task<CommandResult> get_clip_media_info(AppHandle app, CommandArgs args) {
    TARVO_CO_TRY(std::string clip_id, args.text("clipId"));
    auto info = co_await tarvo::get_clip_media_info(app.state(), std::move(clip_id));
    TARVO_CO_TRY(ClipMediaInfo found, std::move(info));
    co_return json_record(found);
}

Task<CommandResult> start_export(AppHandle app, CommandArgs args) {
    TARVO_CO_TRY(std::string clip_id, args.text("clipId"));
    auto started = co_await tarvo::start_export(app, std::move(clip_id));
    TARVO_CO_TRY(std::string export_id, std::move(started));
    co_return json_string(export_id);
}

// Stops one running export by its id, whichever project it belongs to, and answers once the
// job has ended.
Task<CommandResult> cancel_export(AppHandle app, CommandArgs args) {
    TARVO_CO_TRY(std::string export_id, args.text("exportId"));
    std::optional<ExportJob> job = co_await app.state().export_jobs.take(export_id);
    if (!job) co_return AppError::validation("Export job was not found");
    job->cancel.fire();
    co_await job->task.join();
    if (std::optional<std::string> failure = job->task.failure()) {
        co_return AppError::other("Export task join failed: " + *failure);
    }
    co_return json_null();
}

Task<CommandResult> open_export_location(AppHandle, CommandArgs args) {
    TARVO_CO_TRY(std::string clip_id, args.text("clipId"));
    (void)clip_id;
    co_return not_built("open_export_location");
}

Task<CommandResult> start_master_export(AppHandle, CommandArgs) { co_return not_built("start_master_export"); }

Task<CommandResult> cancel_master_export(AppHandle, CommandArgs) { co_return not_built("cancel_master_export"); }

Task<CommandResult> open_master_location(AppHandle, CommandArgs) { co_return not_built("open_master_location"); }

Task<CommandResult> cleanup_source_segments(AppHandle, CommandArgs) {
    co_return not_built("cleanup_source_segments");
}

}  // namespace tarvo::commands
