#include "export/start_export.hpp"

#include "database/clips.hpp"
#include "database/exports.hpp"
#include "database/masters.hpp"
#include "database/segments.hpp"
#include "export/export_job.hpp"
#include "lib/app_state.hpp"
#include "logs_and_paths/paths.hpp"
#include "model/ids.hpp"
#include "project/busy_database_waits.hpp"
#include "project/incomplete_segments.hpp"
#include "project/media_sources.hpp"
#include "project/own_files.hpp"
#include "project/project_paths.hpp"

#include <fmt/format.h>

#include <mutex>
#include <system_error>

// g++ 12 mistakes Asio's recycling frame allocator for a mismatched new/delete pair in the
// ramps of the coroutines below.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarvo {

namespace fs = std::filesystem;

Result<fs::path> export_file_name(const fs::path& exports_dir, std::string_view title, std::string_view extension,
                                  const std::vector<fs::path>& reserved) {
    std::string stem = sanitize_file_name(title);
    if (stem.empty()) stem = "clip";
    std::error_code ec;
    fs::create_directories(exports_dir, ec);
    if (ec) return AppError::io_at(ec, exports_dir);
    return create_unique_file(exports_dir, stem, fmt::format(".{}", extension), reserved);
}

namespace {

// The names a clip export never takes: the full recording's plain name and the file its row
// records, which a build may write over.
Result<std::vector<fs::path>> full_recording_names(const ActiveProject& project) {
    TARVO_TRY(std::optional<MasterRecording> master, load_recording_master(project.database_path));
    std::vector<fs::path> names{project.root_dir / "exports" / full_recording_file_name(project.project.name)};
    if (master && !master->output_path.empty()) {
        names.emplace_back(master->output_path);
        names.push_back(project.root_dir / "exports" / fs::path(master->output_path).filename());
    }
    return names;
}

}  // namespace

Task<Result<std::string>> start_export(AppHandle app, std::string clip_id) {
    AppState& state = app.state();
    TARVO_CO_TRY(ActiveProject project, co_await active_project(state));
    co_await prune_finished_export_jobs(state.export_jobs);
    // Held from before the source is chosen until the job ends, so that the clean-up cannot
    // delete the segments between the choice and their use.
    auto [turn, busy] = state.export_jobs.source_turns->begin_reading(project.project.id, SourceReader::Export);
    if (!turn.held()) co_return AppError::validation("Wait for the source clean-up to finish before exporting clips");

    TARVO_CO_TRY(ClipAndSegments found, co_await read_clip_and_segments(app.runtime().blocking_pool(), project, clip_id));
    Clip clip = std::move(found.clip);
    std::vector<Segment> listed = std::move(found.segments);
    // A segment of the clip marked "incomplete" earlier may be whole now: it is used if it is.
    TARVO_CO_TRY(std::vector<Segment> segments,
                 co_await screen_incomplete_segments_again(project, std::move(listed), state.export_jobs.tool_paths,
                                                           TimelineRange{clip.start_time_ms, clip.end_time_ms}));
    TARVO_CO_TRY(ExportSource source, choose_export_source(project, clip, segments));
    // Once the exit clean-up has begun no job may start: it could outlive the program.
    TARVO_CO_CHECK(state.exit_gate->admit());

    std::unique_lock names(state.export_jobs.source_turns->export_names());
    TARVO_CO_TRY(std::vector<fs::path> reserved, full_recording_names(project));
    TARVO_CO_TRY(fs::path output, export_file_name(project.root_dir / "exports", clip.title, "mp4", reserved));
    names.unlock();
    const std::string export_id = new_uuid();
    const std::optional<StoredFileIdentity> name_held = file_identity(output);
    if (Status recorded = insert_export(project.database_path, export_id, clip.id, clip.edit_revision, output, name_held);
        !recorded.ok()) {
        std::error_code ec;
        fs::remove(output, ec);  // give the reserved name back
        co_return std::move(recorded).error();
    }

    const Signal cancel(app.runtime().executor());
    ExportJobInputs inputs{app,
                           project,
                           std::move(clip),
                           std::move(source.segments),
                           std::move(segments),
                           export_id,
                           std::move(output),
                           std::move(source.full_recording),
                           std::move(source.full_recording_contents),
                           cancel,
                           state.export_jobs.tool_paths,
                           std::move(turn),
                           name_held};
    auto body = run_export_job(std::move(inputs));
    TaskHandle task = spawn_task(app.runtime(), std::move(body), "clip export");
    // A refusal here (exit has begun) has already fired the signal: the job ends canceled.
    ExportJob job{cancel, std::move(task)};
    Status stored = co_await state.export_jobs.insert(export_id, std::move(job));
    TARVO_CO_CHECK(stored);
    co_return export_id;
}

}  // namespace tarvo
