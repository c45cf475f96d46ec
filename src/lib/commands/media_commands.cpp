// The media jobs' commands: clip exports, the full recording, media information, clean-up.
#include "lib/commands/commands.hpp"

#include "database/clips.hpp"
#include "database/export_folder_files.hpp"
#include "database/master_builds.hpp"
#include "database/masters.hpp"
#include "export/clip_media_info.hpp"
#include "export/earlier_clip_output.hpp"
#include "export/start_export.hpp"
#include "lib/app_state.hpp"
#include "lib/reveal_output.hpp"
#include "lib/source_cleanup.hpp"
#include "master/queue_master_export.hpp"
#include "model/statuses.hpp"

// g++ 12 mistakes Asio's recycling frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarvo::commands {

// Looks up the clip through the app state and answers with its media facts. A missing clipId fails
// before any lookup.
Task<CommandResult> get_clip_media_info(AppHandle app, CommandArgs args) {
    TARVO_CO_TRY(std::string clip_id, args.text("clipId"));
    auto info = co_await tarvo::get_clip_media_info(app.state(), std::move(clip_id));
    TARVO_CO_TRY(ClipMediaInfo found, std::move(info));
    co_return json_record(found);
}

// Answers with the new export's id as a JSON string, which cancel_export later takes as its
// exportId.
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
    // The job is taken out of the map before it is cancelled, so a second cancel for the same id
    // finds nothing and gets the validation error instead of waiting twice.
    std::optional<ExportJob> job = co_await app.state().export_jobs.take(export_id);
    if (!job) co_return AppError::validation("Export job was not found");
    // The cancel is fired before the join, so the answer comes only after the task has ended. A
    // failure the task recorded becomes an Other error.
    job->cancel.fire();
    co_await job->task.join();
    if (std::optional<std::string> failure = job->task.failure()) {
        co_return AppError::other("Export task join failed: " + *failure);
    }
    co_return json_null();
}

// Shows the file of the clip's newest export, whatever that export's outcome.
Task<CommandResult> open_export_location(AppHandle app, CommandArgs args) {
    TARVO_CO_TRY(std::string clip_id, args.text("clipId"));
    TARVO_CO_TRY(ActiveProject project, co_await active_project(app.state()));
    TARVO_CO_TRY(Clip clip, load_clip(project.database_path, project.project.id, clip_id));
    // A clip with no export path is refused before any file lookup.
    if (!clip.export_path) co_return AppError::validation("This clip does not have an exported file");
    const std::string name = std::filesystem::path(*clip.export_path).filename().string();
    // The export folder's record is keyed by the file name alone. A record still being written is
    // ignored, so only a finished file's identity is passed on.
    TARVO_CO_TRY(std::optional<RecordedExportFile> written, load_export_folder_file(project.database_path, name));
    std::optional<StoredFileIdentity> recorded;
    if (written && !written->still_written) recorded = written->file;
    // The recorded identity may be replaced by what take_in_earlier_clip_output returns before the
    // file is shown.
    TARVO_CO_TRY(recorded, co_await take_in_earlier_clip_output(app, project, clip, std::move(recorded)));
    // Whether the export completed decides the remake hint that reveal_in_explorer receives along
    // with the path.
    const bool exported = clip.export_status == export_status::kCompleted;
    TARVO_CO_CHECK(co_await reveal_in_explorer(app.runtime(), project.root_dir, *clip.export_path, recorded,
                                                OutputRemake{exported, "Export the clip again"}));
    co_return json_null();
}

// Builds the open project's full recording again, on request.
Task<CommandResult> start_master_export(AppHandle app, CommandArgs) {
    TARVO_CO_TRY(ActiveProject project, co_await active_project(app.state()));
    // A full recording is refused while this project is still recording. Otherwise the queued
    // build's id is answered as a JSON string.
    const bool recording = co_await is_recording_project(app.state().recording, project.project.id);
    if (recording) co_return AppError::validation("Stop recording before creating the full recording");
    TARVO_CO_TRY(std::string master_id, co_await queue_master_export(app, project, app.state().master_jobs));
    co_return json_string(master_id);
}

// Stops the open project's full-recording build and answers once the job has ended.
Task<CommandResult> cancel_master_export(AppHandle app, CommandArgs) {
    TARVO_CO_TRY(ActiveProject project, co_await active_project(app.state()));
    // Build jobs are keyed by project id, so only the open project's build can be cancelled here.
    std::optional<MasterJob> job = co_await app.state().master_jobs.take(project.project.id);
    if (!job) co_return AppError::validation("No full recording job is active");
    job->cancel.fire();
    co_await job->task.join();
    if (auto failure = job->task.failure()) co_return AppError::other("Master task join failed: " + *failure);
    co_return json_null();
}

// Shows the project's full recording, whatever the state of its build.
Task<CommandResult> open_master_location(AppHandle app, CommandArgs) {
    TARVO_CO_TRY(ActiveProject project, co_await active_project(app.state()));
    // No master row means nothing was ever built. Otherwise the build row, when present, supplies
    // the stored file identity; a missing build row passes no identity.
    TARVO_CO_TRY(std::optional<MasterRecording> master, load_recording_master(project.database_path));
    if (!master) co_return AppError::validation("No full recording has been created");
    TARVO_CO_TRY(std::optional<FullRecordingBuild> build, load_build(project.database_path, master->id));
    const std::optional<StoredFileIdentity> recorded = build ? build->file : std::nullopt;
    // Only a completed master marks the output as built for the remake hint.
    const bool built = master->status == master_status::kCompleted;
    TARVO_CO_CHECK(co_await reveal_in_explorer(app.runtime(), project.root_dir, master->output_path, recorded,
                                                OutputRemake{built, "Create the full recording again"}));
    co_return json_null();
}

Task<CommandResult> cleanup_source_segments(AppHandle app, CommandArgs) {
    // Clean-up answers with the whole project snapshot taken afterwards.
    TARVO_CO_TRY(ProjectSnapshot snapshot, co_await tarvo::cleanup_source_segments(app.state(), app.runtime()));
    co_return json_record(snapshot);
}

}  // namespace tarvo::commands
