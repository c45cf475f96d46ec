#include "master/queue_master_export.hpp"

#include "database/connection.hpp"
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
#include <optional>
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

// The sources as the rows tell them, for rows that indexing measured and the recording's closing
// commit read: the files are looked at by the build when it runs (check_indexed_build_sources),
// not here, where on a far share each look is a few round trips and Stop waits for them.
BuildSources sources_of_indexed_rows(const std::vector<Segment>& rows) {
    BuildSources sources;
    for (const Segment& row : rows) {
        if (row.status == kSegmentIncomplete) sources.left_out.push_back(row.file_path);
        if (row.status != kSegmentComplete) continue;
        sources.kept_bytes += static_cast<std::uintmax_t>(std::max<std::int64_t>(0, row.file_size_bytes));
        sources.kept.push_back(row);
    }
    std::sort(sources.left_out.begin(), sources.left_out.end());
    return sources;
}

// The row of a build of `segments` as it is queued, with a new id; its file is chosen later.
MasterRecording queued_row(const ActiveProject& project, const std::vector<Segment>& segments) {
    const std::string now = now_utc_rfc3339();
    MasterRecording row;
    row.id = new_uuid();
    row.project_id = project.project.id;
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
    return row;
}

// What recording the queued build found.
struct QueuedBuild {
    // A build cut off after its file took the final name is to be settled first: nothing was
    // written.
    bool placed_build_first = false;
    MasterPath chosen;
};

// The queued row and its sources, with the reads that choose its file, in one transaction (on a
// far share each transaction is a dozen round trips or more). The name is chosen and the row
// that records it written in one step against clip exports choosing theirs. Blocks: for the
// blocking pool.
Result<QueuedBuild> record_queued(const ActiveProject& project, const MasterJobMap& master_jobs, bool settle_first,
                                  bool some_source_missing, const BuildSources& screened, MasterRecording& row,
                                  const std::vector<BuildSource>& sources) {
    const fs::path& database = project.database_path;
    // Taken before the database's write lock, as clip exports take them.
    std::unique_lock names(master_jobs.source_turns->export_names());
    std::optional<WritesTogether> together;
    together.emplace(database);
    // Where the transaction cannot begin (a read-only disk, say), each step goes on its own, as
    // it would without it, and says why it fails.
    if (!together->began().ok()) together.reset();
    QueuedBuild queued;
    if (settle_first) {
        TARVO_TRY(std::optional<FullRecordingBuild> placed, load_placed_build(database));
        if (placed) {
            queued.placed_build_first = true;
            return queued;
        }
    }
    // A full recording is the only copy of whatever segments are gone; a rebuild from what is
    // left would replace it with a shorter file. Any file at the final path got there only
    // after it validated, so it counts even when the row says otherwise: a rebuild that lost
    // its sources to a clean-up running beside it leaves the row "failed" and the earlier
    // file in place.
    TARVO_TRY(std::optional<MasterRecording> existing, load_recording_master(database));
    TARVO_TRY(std::optional<FullRecordingBuild> completed, last_completed_build(project, existing));
    if (!completed) {
        // A file that failed its check at the final name is still a build's own.
        TARVO_TRY(completed, load_failed_build(database));
    }
    TARVO_TRY(queued.chosen, choose_master_path(project, completed));
    const fs::path& final_path = queued.chosen.path;
    if (some_source_missing && (master_file_ready(existing) || is_existing_file(final_path))) {
        return AppError::validation(
            "Some source segments have been removed, so rebuilding would replace the full recording with a shorter "
            "one");
    }
    TARVO_CHECK(check_room_for_full_recording(project, screened.kept_bytes));
    row.output_path = utf8_lossy(final_path.string());
    TARVO_CHECK(record_queued_build(database, row, sources));
    if (together) TARVO_CHECK(together->commit());
    return queued;
}

// Tells the window that the build is queued and starts its task as the reserved one.
Status start_queued_build(MasterJobInputs inputs, const TaskReservation& task) {
    AppHandle app = inputs.app;
    TARVO_CHECK(emit_master_progress(app, inputs.master_id, inputs.project.project.id, master_status::kQueued, 0.0,
                                     std::nullopt, std::nullopt, std::nullopt));
    auto job = run_master_job(std::move(inputs));
    spawn_reserved_task(app.runtime(), std::move(job), task, "full recording");
    return ok_status();
}

// Everything of the build up to its task, once the project's map entry is reserved.
// Starts the build's task as the reserved one.
Task<Result<std::string>> queue_reserved(const AppHandle& app, const ActiveProject& project,
                                         const MasterJobMap& master_jobs, const Signal& cancel,
                                         const TaskReservation& task, std::optional<std::vector<Segment>> indexed_rows) {
    const fs::path& database = project.database_path;
    asio::thread_pool& pool = app.runtime().blocking_pool();
    // Held from before the segments are read until the job ends: the clean-up cannot delete
    // what the build is about to read.
    auto [turn, busy] = master_jobs.source_turns->begin_reading(project.project.id, SourceReader::Build);
    if (!turn.held()) {
        co_return AppError::validation("Wait for the source clean-up to finish before creating the full recording");
    }
    const bool sources_checked = !indexed_rows;
    std::vector<Segment> listed;
    if (indexed_rows) {
        listed = std::move(*indexed_rows);
    } else {
        // Another program's lock is waited for only briefly: the answer comes within seconds.
        std::function<Result<std::vector<Segment>>()> list = [&database] { return list_segments(database); };
        TARVO_CO_TRY(listed, co_await read_while_busy(pool, std::move(list)));
    }
    // A segment marked "incomplete" earlier may be whole now: it goes in if it is.
    TARVO_CO_TRY(std::vector<Segment> rows, co_await screen_incomplete_segments_again(
                                                project, std::move(listed), master_jobs.tool_paths, std::nullopt, cancel));
    // Each source's file size, by segment id.
    std::map<std::string, std::int64_t> source_sizes;
    bool some_source_missing = false;
    BuildSources screened;
    if (sources_checked) {
        std::vector<Segment> candidates;
        std::vector<Segment> incomplete;
        // A source's file counts while it is a file of the recording folder: a link named like a
        // segment that leads elsewhere is as good as missing.
        auto look_up = [&project, &rows] { return complete_segment_file_sizes(project.root_dir, rows); };
        const std::vector<std::optional<std::uintmax_t>> sizes = co_await run_blocking(pool, std::move(look_up));
        for (std::size_t i = 0; i < rows.size(); ++i) {
            Segment& row = rows[i];
            if (row.status == kSegmentIncomplete) incomplete.push_back(row);
            if (row.status != kSegmentComplete) continue;
            if (const std::optional<std::uintmax_t>& size = sizes[i]) {
                source_sizes.emplace(row.id, static_cast<std::int64_t>(*size));
                candidates.push_back(std::move(row));
            } else {
                some_source_missing = true;
            }
        }
        TARVO_CO_TRY(screened, co_await screen_build_sources(project, std::move(candidates), incomplete,
                                                             master_jobs.tool_paths, pool, cancel));
        // A file gone since it was looked at is missing, not damaged.
        if (screened.some_missing) some_source_missing = true;
    } else {
        screened = sources_of_indexed_rows(rows);
        for (const Segment& segment : screened.kept) source_sizes.emplace(segment.id, segment.file_size_bytes);
    }
    std::vector<Segment> segments = std::move(screened.kept);
    // Exactly what the build joins (the segments left out are not in it), with each file's
    // size: the clean-up deletes these and nothing else once the file is complete.
    std::vector<BuildSource> sources;
    sources.reserve(segments.size());
    for (const Segment& segment : segments) sources.push_back(BuildSource{segment.id, source_sizes.at(segment.id)});
    if (segments.empty()) co_return AppError::validation("No completed source segments are available");

    // The name comes from project.db, which may have been handed over by anyone: it becomes a
    // file name in "exports" and must not lead anywhere else.
    if (!is_plain_file_name(project.project.name)) {
        co_return AppError::validation("The project name cannot be used as a file name for the full recording");
    }

    MasterRecording row = queued_row(project, segments);
    const std::string master_id = row.id;

    // A build cut off after its file took the final name (its completed row refused) owns that
    // name: settled first, so that this build replaces that file rather than writing beside it.
    bool settle_first = true;
    QueuedBuild queued;
    for (;;) {
        auto record = [&] {
            return record_queued(project, master_jobs, settle_first, some_source_missing, screened, row, sources);
        };
        TARVO_CO_TRY(queued, co_await run_blocking(pool, std::move(record)));
        if (!queued.placed_build_first) break;
        TARVO_CO_TRY(PlacedBuildSettled settled, co_await settle_placed_build(project, *master_jobs.tool_paths));
        (void)settled;
        settle_first = false;
    }
    MasterJobInputs inputs{.app = app,
                           .project = project,
                           .segments = std::move(segments),
                           .stream_parameters = std::move(screened.kept_parameters),
                           .sources_checked = sources_checked,
                           .master_id = master_id,
                           .final_path = queued.chosen.path,
                           .replaces = queued.chosen.replaces,
                           .cancel = cancel,
                           .tools = master_jobs.tool_paths,
                           .turn = std::move(turn),
                           .note = left_out_note(screened.left_out)};
    TARVO_CO_CHECK(start_queued_build(std::move(inputs), task));
    co_return master_id;
}

}  // namespace

Task<Result<std::string>> queue_master_export(AppHandle app, ActiveProject project, MasterJobMap master_jobs,
                                              std::optional<std::vector<Segment>> indexed_rows) {
    co_await prune_finished_master_job(master_jobs);

    // The entry is stored before the task exists, in the same step as the look-up: its handle
    // reads as running until the task ends, or until this function gives up.
    const TaskReservation task(app.runtime().executor());
    const JobHandle reserved{Signal(app.runtime().executor()), task.handle()};
    TARVO_CO_TRY(bool stored, co_await master_jobs.insert_if_idle(project.project.id, reserved));
    if (!stored) co_return AppError::validation("The full recording is already being finalized");

    Result<std::string> queued = co_await queue_reserved(app, project, master_jobs, reserved.cancel, task, std::move(indexed_rows));
    if (!queued.ok()) {
        co_await master_jobs.remove_if_same(project.project.id, reserved);
        task.abandon();
    }
    co_return queued;
}

struct ClosingCommitQueue::Recorded {
    std::string master_id;
    std::vector<Segment> segments;
    QueuedBuild queued;
    std::optional<std::string> note;
};

ClosingCommitQueue::ClosingCommitQueue(AppHandle app, ActiveProject project, MasterJobMap master_jobs)
    : app_(std::move(app)),
      project_(std::move(project)),
      master_jobs_(std::move(master_jobs)),
      task_(app_.runtime().executor()),
      reserved_{Signal(app_.runtime().executor()), task_.handle()} {}

ClosingCommitQueue::~ClosingCommitQueue() {
    // Neither started nor given back (the stop ended on an error): the entry reads as ended, and
    // the next queueing drops it.
    if (!settled_) task_.abandon();
}

Task<std::unique_ptr<ClosingCommitQueue>> ClosingCommitQueue::reserve(AppHandle app, ActiveProject project,
                                                                      MasterJobMap master_jobs) {
    co_await prune_finished_master_job(master_jobs);
    std::unique_ptr<ClosingCommitQueue> queue(new ClosingCommitQueue(std::move(app), std::move(project),
                                                                     std::move(master_jobs)));
    Result<bool> stored = co_await queue->master_jobs_.insert_if_idle(queue->project_.project.id, queue->reserved_);
    if (!stored.ok() || !*stored) {
        queue->task_.abandon();
        queue->settled_ = true;
        co_return nullptr;
    }
    auto [turn, busy] = queue->master_jobs_.source_turns->begin_reading(queue->project_.project.id, SourceReader::Build);
    (void)busy;
    if (!turn.held()) {
        co_await queue->give_back();
        co_return nullptr;
    }
    queue->turn_ = std::move(turn);
    co_return queue;
}

bool ClosingCommitQueue::record(const std::vector<Segment>& rows) {
    // A segment marked "incomplete" is looked at again with FFprobe first: the queueing's own way.
    if (std::any_of(rows.begin(), rows.end(), [](const Segment& row) { return row.status == kSegmentIncomplete; })) {
        return false;
    }
    if (!is_plain_file_name(project_.project.name)) return false;
    BuildSources screened = sources_of_indexed_rows(rows);
    if (screened.kept.empty()) return false;
    std::vector<BuildSource> sources;
    sources.reserve(screened.kept.size());
    for (const Segment& segment : screened.kept) sources.push_back(BuildSource{segment.id, segment.file_size_bytes});
    MasterRecording row = queued_row(project_, screened.kept);
    Result<QueuedBuild> queued = record_queued(project_, master_jobs_, true, false, screened, row, sources);
    // Refused, or a build to settle first: the queueing's own way says why, or settles it.
    if (!queued.ok() || queued->placed_build_first) return false;
    recorded_ = std::make_unique<Recorded>(
        Recorded{row.id, std::move(screened.kept), std::move(*queued), left_out_note(screened.left_out)});
    return true;
}

Task<Result<std::string>> ClosingCommitQueue::start() {
    if (!recorded_ || !turn_) co_return AppError::other("The full recording was not queued");
    settled_ = true;
    Recorded& recorded = *recorded_;
    MasterJobInputs inputs{.app = app_,
                           .project = project_,
                           .segments = std::move(recorded.segments),
                           .stream_parameters = {},
                           .sources_checked = false,
                           .master_id = recorded.master_id,
                           .final_path = recorded.queued.chosen.path,
                           .replaces = recorded.queued.chosen.replaces,
                           .cancel = reserved_.cancel,
                           .tools = master_jobs_.tool_paths,
                           .turn = std::move(*turn_),
                           .note = std::move(recorded.note)};
    Status started = start_queued_build(std::move(inputs), task_);
    if (!started.ok()) {
        co_await master_jobs_.remove_if_same(project_.project.id, reserved_);
        task_.abandon();
        co_return std::move(started).error();
    }
    co_return recorded.master_id;
}

Task<void> ClosingCommitQueue::give_back() {
    settled_ = true;
    turn_.reset();
    co_await master_jobs_.remove_if_same(project_.project.id, reserved_);
    task_.abandon();
}

}  // namespace tarvo
