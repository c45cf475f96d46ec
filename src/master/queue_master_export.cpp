#include "master/queue_master_export.hpp"

#include "database/exports.hpp"
#include "database/master_builds.hpp"
#include "database/masters.hpp"
#include "database/segments.hpp"
#include "master/build_sources.hpp"
#include "master/full_recording_builds.hpp"
#include "master/master_job.hpp"
#include "master/master_progress.hpp"
#include "model/clock.hpp"
#include "model/ids.hpp"
#include "model/saturating.hpp"
#include "model/unicode.hpp"
#include "logs_and_paths/paths.hpp"
#include "project/busy_database_waits.hpp"
#include "project/incomplete_segments.hpp"
#include "project/media_sources.hpp"
#include "project/project_paths.hpp"
#include "runtime/few_at_a_time.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <numeric>
#include <set>
#include <system_error>

// g++ 12 mistakes Asio's recycling frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarvo {

namespace fs = std::filesystem;

namespace {

// Taken when anything stands at the path (a dangling link included) or an export claims it.
bool name_taken(const fs::path& path, const std::set<std::string>& claimed) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 || errno != ENOENT || claimed.contains(utf8_lossy(path.native()));
}

// The file the build writes. The build may replace only a full recording of its own: the
// file of the last build that completed (or whose file failed its check at the final name),
// while it is still that build's file, no clip export claims its name and no other open project
// uses the exports folder. A build that ended before its rename made no file, so its name is
// not reused for that reason. Otherwise the plain name when nothing stands there, else the next
// free numbered name, so that a file the user put there is never overwritten.
struct MasterPath {
    fs::path path;
    // The earlier full recording standing there, which the build replaces.
    std::optional<StoredFileIdentity> replaces;
};

Result<MasterPath> choose_master_path(const ActiveProject& project, const std::optional<FullRecordingBuild>& own) {
    TARVO_TRY(std::vector<std::string> exported, export_output_paths(project.database_path));
    const std::set<std::string> claimed(exported.begin(), exported.end());
    const fs::path exports_dir = project.root_dir / "exports";
    if (own) {
        // Kept by its name in this project's "exports", so that a project folder that was
        // moved still replaces its own file.
        const std::optional<fs::path> earlier = output_file_in_project(project.root_dir, own->output_path);
        if (earlier && !claimed.contains(own->output_path) && !claimed.contains(utf8_lossy(earlier->native()))) {
            if (!name_taken(*earlier, {})) return MasterPath{*earlier, std::nullopt};
            // Not in an exports folder another open project uses: a copy of this project folder
            // names the same file as its own.
            if (!project.hold.exports_folder_shared() && build_file_unchanged(project.root_dir, *own)) {
                return MasterPath{*earlier, own->file};
            }
        }
    }
    const fs::path plain = master_output_path(project);
    if (!name_taken(plain, claimed)) return MasterPath{plain, std::nullopt};
    for (int k = 2; k <= 9999; ++k) {
        fs::path numbered =
            exports_dir / numbered_file_name(fmt::format("{} \u2014 Full Recording", project.project.name), k, ".mp4");
        if (!name_taken(numbered, claimed)) return MasterPath{numbered, std::nullopt};
    }
    return AppError::validation("No free file name is left in the exports folder for the full recording");
}

// The sizes of the files of the complete rows (none for the others, and for a file that is not
// a file of the recording folder), a few at a time. Blocks: for the blocking pool.
std::vector<std::optional<std::uintmax_t>> complete_segment_file_sizes(const fs::path& root_dir,
                                                                       const std::vector<Segment>& rows) {
    std::vector<std::optional<std::uintmax_t>> sizes(rows.size());
    const SegmentFileLookup files(root_dir);
    look_few_at_a_time(rows.size(), [&](std::size_t i) {
        if (rows[i].status == kSegmentComplete) sizes[i] = files.regular_file_size(rows[i].file_path);
    });
    return sizes;
}

// Everything of the build up to its task, once the project's map entry is reserved.
// Starts the build's task as the reserved one.
Task<Result<std::string>> queue_reserved(const AppHandle& app, const ActiveProject& project,
                                         const MasterJobMap& master_jobs, const Signal& cancel,
                                         const TaskReservation& task) {
    const fs::path& database = project.database_path;
    // Held from before the segments are read until the job ends: the clean-up cannot delete
    // what the build is about to read.
    auto [turn, busy] = master_jobs.source_turns->begin_reading(project.project.id, SourceReader::Build);
    if (!turn.held()) {
        co_return AppError::validation("Wait for the source clean-up to finish before creating the full recording");
    }
    // Another program's lock is waited for only briefly: the answer comes within seconds.
    std::function<Result<std::vector<Segment>>()> list = [&database] { return list_segments(database); };
    TARVO_CO_TRY(std::vector<Segment> listed, co_await read_while_busy(app.runtime().blocking_pool(), std::move(list)));
    // A segment marked "incomplete" earlier may be whole now: it goes in if it is.
    TARVO_CO_TRY(std::vector<Segment> rows, co_await screen_incomplete_segments_again(
                                                project, std::move(listed), master_jobs.tool_paths, std::nullopt, cancel));
    std::vector<Segment> candidates;
    std::vector<Segment> incomplete;
    // Each candidate's file size now, by segment id.
    std::map<std::string, std::int64_t> candidate_sizes;
    bool some_source_missing = false;
    // A source's file counts while it is a file of the recording folder: a link named like a
    // segment that leads elsewhere is as good as missing.
    auto look_up = [&project, &rows] { return complete_segment_file_sizes(project.root_dir, rows); };
    const std::vector<std::optional<std::uintmax_t>> sizes =
        co_await run_blocking(app.runtime().blocking_pool(), std::move(look_up));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        Segment& row = rows[i];
        if (row.status == kSegmentIncomplete) incomplete.push_back(row);
        if (row.status != kSegmentComplete) continue;
        if (const std::optional<std::uintmax_t>& size = sizes[i]) {
            candidate_sizes.emplace(row.id, static_cast<std::int64_t>(*size));
            candidates.push_back(std::move(row));
        } else {
            some_source_missing = true;
        }
    }
    TARVO_CO_TRY(BuildSources screened, co_await screen_build_sources(project, std::move(candidates), incomplete,
                                                                     master_jobs.tool_paths,
                                                                     app.runtime().blocking_pool(), cancel));
    // A file gone since it was looked at is missing, not damaged.
    if (screened.some_missing) some_source_missing = true;
    std::vector<Segment> segments = std::move(screened.kept);
    // Exactly what the build joins (the segments left out are not in it), with each file's
    // size now: the clean-up deletes these and nothing else once the file is complete.
    std::vector<BuildSource> sources;
    sources.reserve(segments.size());
    for (const Segment& segment : segments) sources.push_back(BuildSource{segment.id, candidate_sizes.at(segment.id)});
    if (segments.empty()) co_return AppError::validation("No completed source segments are available");

    // The name comes from project.db, which may have been handed over by anyone: it becomes a
    // file name in "exports" and must not lead anywhere else.
    if (!is_plain_file_name(project.project.name)) {
        co_return AppError::validation("The project name cannot be used as a file name for the full recording");
    }

    // A build cut off after its file took the final name (its completed row refused) owns that
    // name: settled first, so that this build replaces that file rather than writing beside it.
    TARVO_CO_TRY(PlacedBuildSettled settled, co_await settle_placed_build(project, *master_jobs.tool_paths));
    (void)settled;

    // A full recording is the only copy of whatever segments are gone; a rebuild from what is
    // left would replace it with a shorter file. Any file at the final path got there only
    // after it validated, so it counts even when the row says otherwise: a rebuild that lost
    // its sources to a clean-up running beside it leaves the row "failed" and the earlier
    // file in place.
    // The name is chosen and the row that records it written in one step against clip
    // exports choosing theirs.
    std::unique_lock names(master_jobs.source_turns->export_names());
    TARVO_CO_TRY(std::optional<MasterRecording> existing, load_recording_master(database));
    TARVO_CO_TRY(std::optional<FullRecordingBuild> completed, last_completed_build(project, existing));
    if (!completed) {
        // A file that failed its check at the final name is still a build's own.
        TARVO_CO_TRY(completed, load_failed_build(database));
    }
    TARVO_CO_TRY(MasterPath chosen, choose_master_path(project, completed));
    const fs::path& final_path = chosen.path;
    if (some_source_missing && (master_file_ready(existing) || is_existing_file(final_path))) {
        co_return AppError::validation(
            "Some source segments have been removed, so rebuilding would replace the full recording with a shorter "
            "one");
    }

    TARVO_CO_CHECK(check_room_for_full_recording(project, screened.kept_bytes));

    const std::string master_id = new_uuid();
    const std::string now = now_utc_rfc3339();
    MasterRecording row;
    row.id = master_id;
    row.project_id = project.project.id;
    row.output_path = utf8_lossy(final_path.string());
    row.status = std::string(master_status::kQueued);
    row.progress = 0;
    // Saturates: stored durations may sum past the 64-bit range, and a wrapped figure would let
    // a short file pass the build's validation.
    row.source_duration_ms =
        std::accumulate(segments.begin(), segments.end(), std::int64_t{0},
                        [](std::int64_t sum, const Segment& s) { return saturating_add(sum, s.duration_ms); });
    row.source_segment_count = static_cast<std::int64_t>(segments.size());
    row.created_at_utc = now;
    row.updated_at_utc = now;
    TARVO_CO_CHECK(record_queued_build(database, row, sources));
    names.unlock();
    TARVO_CO_CHECK(emit_master_progress(app, master_id, project.project.id, master_status::kQueued, 0.0,
                                        std::nullopt, std::nullopt, std::nullopt));

    MasterJobInputs inputs{.app = app,
                           .project = project,
                           .segments = std::move(segments),
                           .stream_parameters = std::move(screened.kept_parameters),
                           .master_id = master_id,
                           .final_path = final_path,
                           .replaces = chosen.replaces,
                           .cancel = cancel,
                           .tools = master_jobs.tool_paths,
                           .turn = std::move(turn),
                           .note = left_out_note(screened.left_out)};
    auto job = run_master_job(std::move(inputs));
    spawn_reserved_task(app.runtime(), std::move(job), task, "full recording");
    co_return master_id;
}

}  // namespace

Task<Result<std::string>> queue_master_export(AppHandle app, ActiveProject project, MasterJobMap master_jobs) {
    co_await prune_finished_master_job(master_jobs);

    // The entry is stored before the task exists, in the same step as the look-up: its handle
    // reads as running until the task ends, or until this function gives up.
    const TaskReservation task(app.runtime().executor());
    const JobHandle reserved{Signal(app.runtime().executor()), task.handle()};
    TARVO_CO_TRY(bool stored, co_await master_jobs.insert_if_idle(project.project.id, reserved));
    if (!stored) co_return AppError::validation("The full recording is already being finalized");

    Result<std::string> queued = co_await queue_reserved(app, project, master_jobs, reserved.cancel, task);
    if (!queued.ok()) {
        co_await master_jobs.remove_if_same(project.project.id, reserved);
        task.abandon();
    }
    co_return queued;
}

}  // namespace tarvo
