#include "lib/source_cleanup.hpp"

#include "database/masters.hpp"
#include "database/segments.hpp"
#include "export/media_sources.hpp"
#include "export/media_tools.hpp"
#include "lib/app_state.hpp"
#include "master/master_probe.hpp"
#include "model/saturating.hpp"
#include "project/project_paths.hpp"
#include "project/project_snapshot.hpp"

#include <algorithm>
#include <system_error>

// g++ 12 mistakes Asio's recycling frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarvo {

namespace fs = std::filesystem;

namespace {

struct SegmentToDelete {
    fs::path file;  // canonical
    std::int64_t duration_ms = 0;
};

// The segment files that are still there, resolved and checked to lie in the recording
// folder, all before anything is deleted.
Result<std::vector<SegmentToDelete>> segments_to_delete(const std::vector<Segment>& segments,
                                                        const fs::path& root_dir, const fs::path& recording_dir) {
    std::vector<SegmentToDelete> found;
    for (const Segment& segment : segments) {
        const fs::path joined = root_dir / segment.file_path;
        if (joined.extension() != ".ts") continue;
        std::error_code ec;
        fs::path file = fs::canonical(joined, ec);
        if (ec) continue;  // already gone
        if (!path_lies_inside(file, recording_dir)) return AppError::invalid_path(file.string());
        found.push_back(SegmentToDelete{std::move(file), segment.duration_ms});
    }
    return found;
}

Task<Status> delete_file(Runtime& runtime, fs::path file) {
    auto remove = [file = std::move(file)]() -> Status {
        std::error_code ec;
        fs::remove(file, ec);
        if (ec) return AppError::io(ec);
        return ok_status();
    };
    Status removed = co_await run_blocking(runtime.blocking_pool(), std::move(remove));
    co_return removed;
}

}  // namespace

Task<Result<ProjectSnapshot>> cleanup_source_segments(AppState& state, Runtime& runtime) {
    TARVO_CO_TRY(ActiveProject project, co_await active_project(state));
    const std::string& id = project.project.id;
    const bool recording = co_await is_recording_project(state.recording, id);
    if (recording) co_return AppError::validation("Stop recording before removing source segments");
    const bool finalizing = co_await master_job_running(state.master_jobs, id);
    if (finalizing) co_return AppError::validation("Wait for full recording finalization to finish");
    co_await prune_finished_export_jobs(state.export_jobs);
    const std::size_t exports = co_await state.export_jobs.size();
    if (exports > 0) co_return AppError::validation("Wait for clip exports to finish before removing source segments");

    TARVO_CO_TRY(std::optional<MasterRecording> record, load_recording_master(project.database_path));
    std::optional<MasterRecording> master = completed_master(std::move(record));
    if (!master) co_return AppError::validation("A verified full recording is required before cleanup");

    std::error_code ec;
    const fs::path root = fs::canonical(project.root_dir, ec);
    if (ec) co_return AppError::io(ec);
    const fs::path recording_dir = fs::canonical(project.project.recording_path, ec);
    if (ec) co_return AppError::io(ec);
    const fs::path master_file = fs::canonical(master->output_path, ec);
    if (ec) co_return AppError::io(ec);
    if (!path_lies_inside(recording_dir, root) || !path_lies_inside(master_file, root / "exports")) {
        co_return AppError::invalid_path("Project media paths are outside the project folder");
    }
    TARVO_CO_CHECK(co_await probe_media_duration(*state.tool_paths, master_file));

    TARVO_CO_TRY(std::vector<Segment> segments, list_segments(project.database_path));
    TARVO_CO_TRY(std::vector<SegmentToDelete> doomed, segments_to_delete(segments, project.root_dir, recording_dir));

    // The full recording becomes the only copy: check it as thoroughly as the build did,
    // against what it was built from and against every segment about to go, whichever is
    // longer (segments indexed after the build are not in it).
    std::int64_t doomed_ms = 0;
    for (const SegmentToDelete& segment : doomed) doomed_ms = saturating_add(doomed_ms, segment.duration_ms);
    TARVO_CO_CHECK(co_await validate_master_file(master_file, *state.tool_paths,
                                                 std::max(master->source_duration_ms, doomed_ms)));

    for (SegmentToDelete& segment : doomed) TARVO_CO_CHECK(co_await delete_file(runtime, std::move(segment.file)));
    const fs::path playlist = recording_dir / "live.m3u8";
    if (fs::is_regular_file(playlist, ec)) TARVO_CO_CHECK(co_await delete_file(runtime, playlist));

    co_await clear_preview_sessions(state.preview);
    co_return co_await current_snapshot(state, false);
}

}  // namespace tarvo
