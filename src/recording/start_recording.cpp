#include "recording/start_recording.hpp"

#include "database/projects.hpp"
#include "lib/app_state.hpp"
#include "model/statuses.hpp"
#include "project/project_snapshot.hpp"

// g++ 12 mistakes Asio's recycling frame allocator (aligned_alloc, then its own free) for a
// mismatched new/delete pair in the ramps of the coroutines below.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarvo {

Task<Status> start_recording_job(RecordingSlot slot, AppHandle app, ActiveProject project,
                                 StartRecordingRequest request, MasterJobMap master_jobs) {
    auto job = co_await slot.job->lock();
    if (job->has_value()) {
        if (!(*job)->task.finished()) co_return AppError::recording_already_active();
        // A recording that ended on its own and was never stopped: collect it.
        RecordingJob finished = std::move(**job);
        job->reset();
        co_await finished.task.join();
    }
    TARVO_CO_CHECK(require_tools(*slot.tool_paths));
    // Once the exit clean-up has begun no job may start: it could outlive the program.
    TARVO_CO_CHECK(app.state().exit_gate->admit());

    const Signal cancel(app.runtime().executor());
    RecordingTaskInputs inputs{
        app,           project, std::move(request), cancel, std::move(master_jobs), slot.tool_paths, RecordingTimings{},
        app.state().unsaved_endings};
    auto body = run_recording_task(std::move(inputs));
    TaskHandle task = spawn_task(app.runtime(), std::move(body), "recording");

    RecordingJob started{project.project.id, cancel, std::move(task)};
    job->emplace(std::move(started));
    co_return ok_status();
}

Task<Result<ProjectSnapshot>> start_recording(AppHandle app, StartRecordingRequest request) {
    AppState& state = app.state();
    if (request.mock_source_path) {
        co_return AppError::validation("Local mock capture is disabled in production builds");
    }
    TARVO_CO_TRY(ChannelSource source, parse_channel_url(request.source_url));
    TARVO_CO_CHECK(validate_quality(request.quality));

    // Refused before anything is made or replaced: a start refused while another recording runs
    // leaves that recording's project open, its preview served, and no folder behind. Starts
    // take turns from this look to their job, so none can fill the slot in between.
    AsyncMutex::Guard starting = co_await state.recording.starting->lock();
    const bool running = co_await recording_running(state.recording);
    if (running) co_return AppError::recording_already_active();

    auto created = co_await create_project(app.runtime().blocking_pool(), request.storage_location,
                                           request.project_name, source, request.quality);
    TARVO_CO_TRY(ActiveProject project, std::move(created));

    co_await clear_preview_sessions(state.preview);
    auto built = co_await build_project_snapshot(project, state.preview, false);
    TARVO_CO_TRY(ProjectSnapshot snapshot, std::move(built));

    std::optional<ActiveProject> replaced;
    {
        auto open = co_await state.project.lock();
        replaced = std::exchange(*open, project);
    }
    // The project it replaces may have been the last to hold its folder.
    if (replaced) co_await let_go_of(app.runtime().blocking_pool(), std::move(replaced->hold));

    Status started = co_await start_recording_job(state.recording, app, project, request, state.master_jobs);
    if (!started.ok()) {
        // Marked through the new project's own database: another command may already have
        // replaced the open project, and that one must not be marked.
        // On the blocking pool: a write into the project's folder.
        auto mark_failed = [&project] {
            (void)set_project_status(project.database_path, recording_status::kFailed, true);
        };
        co_await run_blocking(app.runtime().blocking_pool(), std::move(mark_failed));
        co_return std::move(started).error();
    }
    co_return snapshot;
}

Task<Result<ProjectSnapshot>> stop_recording(AppHandle app) {
    AppState& state = app.state();
    // A start that is still creating its project has put no job in the slot yet, but it is
    // the recording this stop is meant for: let it settle (store its job or fail) first.
    co_await state.recording.pending_starts->settled();
    std::optional<RecordingJob> job;
    {
        auto slot = co_await state.recording.job->lock();
        job = std::exchange(*slot, std::nullopt);
    }
    if (!job) co_return AppError::no_active_recording();
    job->cancel_signal.fire();
    co_await job->task.join();
    co_return co_await current_snapshot(state, false);
}

}  // namespace tarvo
