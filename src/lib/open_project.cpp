#include "lib/open_project.hpp"

#include "database/database.hpp"
#include "database/export_folder_files.hpp"
#include "database/path_length.hpp"
#include "lib/app_state.hpp"
#include "logs_and_paths/logging.hpp"
#include "logs_and_paths/project_log.hpp"
#include "master/full_recording_builds.hpp"
#include "model/statuses.hpp"
#include "model/unicode.hpp"
#include "preview/preview_server.hpp"
#include "project/active_project.hpp"
#include "project/busy_database_waits.hpp"
#include "project/disk_room.hpp"
#include "project/incomplete_segments.hpp"
#include "project/job_leftovers.hpp"
#include "project/missing_recording_folder.hpp"
#include "project/project_paths.hpp"
#include "project/project_snapshot.hpp"
#include "recording/segment_indexing.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace tarvo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotAProjectFolder = "Select a Tarvo project folder containing project.db";
constexpr std::string_view kNoProjectDatabase = "The selected folder does not contain project.db";
constexpr std::string_view kDatabaseIsALink =
    "The project database must be a file inside the project folder, not a link";
constexpr std::string_view kNotAProjectDatabase = "The selected project.db is not a project database";

// A folder or file the user may not read is there all the same: "does not exist" would send
// them looking in the wrong place.
bool is_permission_error(std::error_code error) {
    return error == std::errc::permission_denied || error == std::errc::operation_not_permitted;
}

// A project folder this user may not look into (another user's, say): nothing in it can be
// read, so nothing was.
AppError folder_out_of_reach(const fs::path& folder, int code) {
    StorageFailure failure;
    failure.problem = StorageProblem::NotWritable;
    failure.path = folder.string();
    failure.cause = AppError::io_errno(code).detail();
    failure.statement = "The folder " + failure.path +
                        " cannot be opened by this program, so the project could not be opened. Nothing in it was "
                        "changed. Give your user access to that folder, then open it again.";
    return AppError::storage(std::move(failure));
}

// What looking at a folder answers when the disk or network share holding it does not answer:
// an unplugged disk or a share whose server is away (EIO), a share mount whose client gave up
// (a soft mount's timeout) or went away.
bool is_not_answering(int code) {
    switch (code) {
        case EIO:
        case ENXIO:
        case ENODEV:
        case ESTALE:
        case ENOTCONN:
        case ETIMEDOUT:
        case EHOSTDOWN:
        case EHOSTUNREACH:
        case ENOMEDIUM: return true;
        default: return false;
    }
}

// A project folder whose disk or share does not answer: it is there, but cannot be read.
AppError folder_not_answering(const fs::path& folder, int code) {
    StorageFailure failure;
    failure.problem = StorageProblem::Unreachable;
    failure.path = utf8_lossy(folder.string());
    failure.cause = AppError::io_errno(code).detail();
    failure.statement = "The folder " + failure.path +
                        " cannot be read: the disk or network share holding it is not answering, so the project could "
                        "not be opened. Nothing in it was changed. Check that the disk or share is connected, then "
                        "open it again.";
    return AppError::storage(std::move(failure));
}

// The folder of `path` (or `path` itself) that this user may not look into: the nearest one
// there that cannot be entered, else `path`.
fs::path folder_not_entered(const fs::path& path) {
    for (fs::path at = path; !at.empty(); at = at.parent_path()) {
        struct stat info {};
        if (::stat(at.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && ::access(at.c_str(), X_OK) != 0) return at;
        if (at == at.parent_path()) break;
    }
    return path;
}

// What lies at `path`, without following a link; none when nothing does. A folder the user may
// not look into is told as such; any other failure to look is the I/O error.
Result<std::optional<struct stat>> look_at(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) return std::optional<struct stat>(info);
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<struct stat>();
    if (is_permission_error(std::error_code(errno, std::system_category()))) {
        return folder_out_of_reach(path.parent_path(), errno);
    }
    if (is_not_answering(errno)) return folder_not_answering(path.parent_path(), errno);
    return AppError::io_errno(errno);
}

// A project that its disk keeps from being opened: nothing was written.
AppError refused_open(const AppError& error) {
    return error.in_storage_context("the project could not be opened", "Nothing in it was changed", "open it again");
}

constexpr std::string_view kJournalSuffix = "-journal";

// Whether SQLite's rollback journal holds nothing to roll back: it is empty, or its header is
// zeroed as a journal kept between transactions is. SQLite reads such a journal as not there.
bool journal_holds_nothing(const fs::path& journal) {
    const int fd = ::open(journal.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    std::array<unsigned char, 28> header{};
    const ssize_t got = ::read(fd, header.data(), header.size());
    ::close(fd);
    if (got < 0) return false;
    return std::all_of(header.begin(), header.begin() + got, [](unsigned char byte) { return byte == 0; });
}

// The journal of `database_path`, when it is there and this user may not write it.
std::optional<fs::path> unwritable_journal(const fs::path& database_path) {
    fs::path journal = database_path;
    journal += kJournalSuffix;
    if (::access(journal.c_str(), F_OK) != 0 || ::access(journal.c_str(), R_OK | W_OK) == 0) return std::nullopt;
    return journal;
}

// A kept journal this user may not write (restored read-only from a backup, say) would have every
// later write fail. Holding nothing, it is the program's own to replace: SQLite makes it anew.
// Called with the project held, so no other window of the program is writing through it.
Status replace_unwritable_journal(const fs::path& database_path) {
    const std::optional<fs::path> journal = unwritable_journal(database_path);
    if (!journal) return ok_status();
    if (!journal_holds_nothing(*journal)) return refused_open(AppError::io_errno_at(EACCES, *journal));
    if (::unlink(journal->c_str()) != 0 && errno != ENOENT) return refused_open(AppError::io_errno_at(errno, *journal));
    return ok_status();
}

// project.db must be a file of the project folder itself. SQLite follows links, so a link
// (wherever it points) would have migrating, repairing and every later write land in a file
// outside the project; the same holds for the journal and WAL files SQLite keeps beside it.
// Nothing has been written when this refuses.
Status check_database_file(const fs::path& database_path) {
    TARVO_TRY(std::optional<struct stat> database, look_at(database_path));
    if (!database || S_ISDIR(database->st_mode)) return AppError::validation(std::string(kNoProjectDatabase));
    if (S_ISLNK(database->st_mode)) return AppError::validation(std::string(kDatabaseIsALink));
    if (!S_ISREG(database->st_mode)) return AppError::validation(std::string(kNotAProjectDatabase));
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        fs::path companion = database_path;
        companion += suffix;
        TARVO_TRY(std::optional<struct stat> found, look_at(companion));
        if (found && S_ISLNK(found->st_mode)) return AppError::validation(std::string(kDatabaseIsALink));
        if (found && !S_ISREG(found->st_mode)) return AppError::validation(std::string(kNotAProjectDatabase));
    }
    // Opening writes (the schema, the repair of a crash), and SQLite needs the folder for its
    // journal. Left to SQLite, a file or folder the user may not read or write would fail later
    // in the engine's own words (or open read-only); the permission error says what is wrong.
    // The refusal names the file or folder and what to do about it.
    if (::access(database_path.c_str(), R_OK | W_OK) != 0) return refused_open(AppError::io_errno_at(errno, database_path));
    if (::access(database_path.parent_path().c_str(), W_OK | X_OK) != 0) {
        return refused_open(AppError::io_errno_at(errno, database_path.parent_path()));
    }
    // Every file SQLite writes beside it must take writes too. A kept journal that holds nothing
    // is replaced once the project is held; one that holds a change to roll back is needed.
    for (const char* suffix : {kJournalSuffix.data(), "-wal", "-shm"}) {
        fs::path companion = database_path;
        companion += suffix;
        if (::access(companion.c_str(), F_OK) != 0 || ::access(companion.c_str(), R_OK | W_OK) == 0) continue;
        const int error = errno;
        if (suffix == kJournalSuffix && journal_holds_nothing(companion)) continue;
        return refused_open(AppError::io_errno_at(error, companion));
    }
    return ok_status();
}

// The open project must not be swapped away from under its own recording or full-recording
// build: both write into its folder and report against its id.
Task<Status> check_open_project_is_idle(AppState& state) {
    auto slot = co_await state.project.lock();
    if (!slot->has_value()) co_return ok_status();
    const std::string open_id = (*slot)->project.id;
    const bool recording = co_await is_recording_project(state.recording, open_id);
    if (recording) co_return AppError::validation("Stop the active recording before opening another project");
    const bool finalizing = co_await master_job_running(state.master_jobs, open_id);
    if (finalizing) {
        co_return AppError::validation("Cancel full recording finalization before opening another project");
    }
    co_return ok_status();
}

// Export ids whose job is still running in this process: their rows say "queued" or
// "exporting" because they are, not because a crash left them so.
Task<std::vector<std::string>> running_export_ids(const ExportJobMap& exports) {
    auto table = co_await exports.jobs->lock();
    std::vector<std::string> ids;
    for (const auto& [id, job] : *table) {
        if (!job.task.finished()) ids.push_back(id);
    }
    co_return ids;
}

struct Recovery {
    Project project;
    bool recovered_interrupted_recording = false;
    // The most recently started session that the repair closed.
    std::optional<std::string> interrupted_session_id;
    // Work of this process that the repair spared.
    std::vector<std::string> running_exports;
    bool build_running = false;
    bool recording_running = false;
};

// Another program that holds the project's database (a database browser's open transaction, its
// "Compact database") is waited for only briefly in all, without holding a runtime thread: each
// database step of an opening waits for the lock a moment at a time, on a timer between tries,
// and once the opening's time has passed it answers that another program holds the database.
// Each try runs on the blocking pool: on a far or stalled share it waits as long as the share.
class OpeningDatabaseSteps {
public:
    explicit OpeningDatabaseSteps(asio::thread_pool& blocking_pool)
        : blocking_pool_(blocking_pool), give_up_at_(std::chrono::steady_clock::now() + kCommandReadBusyBudget) {}

    // `step` must be safe to run again after a busy refusal: reads, or writes that commit whole.
    template <typename T>
    Task<Result<T>> run(std::function<Result<T>()> step) const {
        Result<T> result = co_await while_busy_until(blocking_pool_, std::move(step), give_up_at_);
        co_return result;
    }

private:
    asio::thread_pool& blocking_pool_;
    std::chrono::steady_clock::time_point give_up_at_;
};

// Brings project.db to the current schema and closes the rows a crash left running. Rows
// that belong to work running right now in this process are left alone.
Task<Result<Recovery>> migrate_and_recover(AppState& state, const fs::path& database_path,
                                           const OpeningDatabaseSteps& steps) {
    std::function<Status()> migration = [&database_path] { return migrate(database_path); };
    TARVO_CO_CHECK(co_await steps.run(std::move(migration)));
    // The project's id tells which of our running jobs are its own.
    std::function<Result<Project>()> load = [&database_path] { return load_project(database_path); };
    TARVO_CO_TRY(Project before, co_await steps.run(load));

    Recovery recovery;
    const bool recording_now = co_await is_recording_project(state.recording, before.id);
    if (!recording_now) {
        std::function<Result<std::optional<std::string>>()> close_sessions = [&database_path] {
            return recover_interrupted_recording_sessions(database_path);
        };
        TARVO_CO_TRY(std::optional<std::string> closed, co_await steps.run(std::move(close_sessions)));
        recovery.recovered_interrupted_recording = closed.has_value();
        recovery.interrupted_session_id = std::move(closed);
    }
    std::vector<std::string> running_exports = co_await running_export_ids(state.export_jobs);
    std::function<Status()> close_exports = [&database_path, &running_exports] {
        return recover_interrupted_exports_except(database_path, running_exports);
    };
    TARVO_CO_CHECK(co_await steps.run(std::move(close_exports)));
    const bool finalizing_now = co_await master_job_running(state.master_jobs, before.id);
    if (!finalizing_now) {
        std::function<Status()> close_build = [&database_path] { return recover_interrupted_master(database_path); };
        TARVO_CO_CHECK(co_await steps.run(std::move(close_build)));
    }
    TARVO_CO_TRY(Project project, co_await steps.run(std::move(load)));
    recovery.project = std::move(project);
    recovery.running_exports = std::move(running_exports);
    recovery.build_running = finalizing_now;
    recovery.recording_running = recording_now;
    co_return recovery;
}

// Runs `task` on a strand of the blocking pool and resumes here once it is done: the steps of an
// opening that call into the folder and the database between their awaits (FFprobe's runs) wait
// there on a far or stalled share, and hold no runtime thread, nor with it every other command
// and the preview.
template <typename T>
Task<std::optional<T>> as_optional(Task<T> task) {
    T result = co_await std::move(task);
    co_return std::optional<T>(std::move(result));
}

template <typename T>
Task<T> on_blocking_pool(asio::thread_pool& pool, Task<T> task) {
    if constexpr (std::is_void_v<T>) {
        co_await asio::co_spawn(asio::make_strand(pool), std::move(task), asio::use_awaitable);
    } else {
        // co_spawn wants a value it can make empty.
        Task<std::optional<T>> optional = as_optional(std::move(task));
        std::optional<T> result =
            co_await asio::co_spawn(asio::make_strand(pool), std::move(optional), asio::use_awaitable);
        co_return std::move(*result);
    }
}

// A crash lands between two indexing passes of the recording: the segments FFmpeg finished
// in that last moment are on disk and in the playlist but have no row, so the timeline
// would lose those seconds for good. One quiet pass puts them on the timeline under the
// session they were recorded in. Opening must not fail for it: the rows already there
// still make a usable project, so a failure is only logged.
Task<void> index_segments_after_crash(AppState& state, const ActiveProject& project, const std::string& session_id) {
    Task<Result<std::vector<Segment>>> index = index_segments_left_by_crash(project, session_id, state.tool_paths);
    Result<std::vector<Segment>> indexed =
        co_await on_blocking_pool(state.preview.registry.blocking_pool(), std::move(index));
    if (!indexed.ok()) {
        logger_for("tarvo_lib::project")
            ->warn("indexing the segments left by an interrupted recording failed error={} project_id={}",
                   redact_urls(indexed.error().display()), project.project.id);
        co_return;
    }
    if (!indexed->empty()) {
        logger_for("tarvo_lib::project")
            ->info("indexed segments left by an interrupted recording count={} project_id={}", indexed->size(),
                   project.project.id);
    }
}

// A power cut keeps what reached the disk only: a segment indexed just before it may have come
// back empty, or not at all. Its row must not go on saying "complete". A file that was missing
// at an earlier opening may be whole again (a disk that was late, a restore), and so may the
// full recording that holds removed sources: those rows are taken back. Opening must not fail
// for these looks; a failure is only logged.
// How long an opening starts new looks at incomplete segments: what is left is looked at by the
// next opening, or by an export or a build that needs those segments.
constexpr std::chrono::milliseconds kOpeningLookBudget{8000};

Task<void> settle_segment_rows(AppState& state, const ActiveProject& project) {
    const auto log = logger_for("tarvo_lib::project");
    // Looks at every segment file and may read the full recording's, then reads the rows as
    // they are now: on the blocking pool.
    struct Settled {
        Result<SegmentsSettled> settled;
        std::optional<Result<std::vector<Segment>>> rows;
    };
    auto settle = [project] {
        Settled done{settle_segments_against_disk(project), std::nullopt};
        if (done.settled.ok()) done.rows = list_segments(project.database_path);
        return done;
    };
    Settled done = co_await run_blocking(state.preview.registry.blocking_pool(), std::move(settle));
    const Result<SegmentsSettled>& settled = done.settled;
    if (!settled.ok()) {
        log->warn("checking the segment files against their rows failed error={} project_id={}",
                  settled.error().display(), project.project.id);
        co_return;
    }
    auto names = [](const std::vector<Segment>& rows) {
        const std::size_t shown = std::min<std::size_t>(rows.size(), 5);
        std::string text;
        for (std::size_t i = 0; i < shown; ++i) text += (i > 0 ? " " : "") + rows[i].file_path;
        return text;
    };
    if (!settled->lost.empty()) {
        log->warn("segments whose files lost their media since they were indexed are marked incomplete count={} "
                  "files={} project_id={}",
                  settled->lost.size(), names(settled->lost), project.project.id);
    }
    if (!settled->taken_back.empty()) {
        log->info("segments the full recording holds are complete again count={} project_id={}",
                  settled->taken_back.size(), project.project.id);
    }
    if (!done.rows || !done.rows->ok()) co_return;
    Result<std::vector<Segment>>& rows = *done.rows;
    std::vector<std::string> incomplete;
    for (const Segment& row : *rows) {
        if (row.status == kSegmentIncomplete) incomplete.push_back(row.id);
    }
    if (incomplete.empty()) co_return;
    Task<Result<std::vector<Segment>>> screen = screen_incomplete_segments_again(
        project, std::move(rows).value(), state.tool_paths, std::nullopt, std::nullopt, kOpeningLookBudget);
    Result<std::vector<Segment>> screened =
        co_await on_blocking_pool(state.preview.registry.blocking_pool(), std::move(screen));
    if (!screened.ok()) {
        log->warn("checking the incomplete segments again failed error={} project_id={}",
                  screened.error().display(), project.project.id);
        co_return;
    }
    std::vector<Segment> whole_again;
    for (const Segment& row : *screened) {
        if (row.status == kSegmentComplete && std::ranges::find(incomplete, row.id) != incomplete.end()) {
            whole_again.push_back(row);
        }
    }
    if (!whole_again.empty()) {
        log->info("segments whose files are whole again are complete count={} files={} project_id={}",
                  whole_again.size(), names(whole_again), project.project.id);
    }
}

// The full recording's row after a build or a rebuild was cut off, and its file as it is now.
// Never while a build of the project runs; on the blocking pool (on_blocking_pool).
Task<void> settle_full_recording(AppState& state, Runtime& runtime, const ActiveProject& project) {
    const auto log = logger_for("tarvo_lib::project");
    // A build cut off after its file took the final name owns that name: it is settled
    // first, and the last completed build takes the row back only when it did not.
    Result<PlacedBuildSettled> settled = co_await settle_placed_build(project, *state.tool_paths);
    if (!settled.ok()) {
        log->warn("settling the full recording cut off at its final name failed error={} project_id={}",
                  settled.error().display(), project.project.id);
    } else if (*settled == PlacedBuildSettled::Completed || *settled == PlacedBuildSettled::Failed) {
        log->info("the full recording cut off at its final name is settled status={} project_id={}",
                  *settled == PlacedBuildSettled::Completed ? build_status::kCompleted : build_status::kFailed,
                  project.project.id);
    }
    Result<bool> returned = co_await return_to_completed_build(project, *state.tool_paths);
    if (!returned.ok()) {
        log->warn("checking the last completed full recording failed error={} project_id={}",
                  returned.error().display(), project.project.id);
    } else if (*returned) {
        log->info("the full recording is the last completed one again project_id={}", project.project.id);
    }
    // Known again after a disk was plugged in again, a copy or an upgrade: recorded as it is
    // now, so that every later look at it is cheap.
    Result<bool> recognised =
        co_await recognise_full_recording_file(project, *state.tool_paths, runtime.blocking_pool());
    if (!recognised.ok()) {
        log->warn("checking the full recording's file failed error={} project_id={}",
                  recognised.error().display(), project.project.id);
    } else if (*recognised) {
        log->info("the full recording's file is recorded as it is now project_id={}", project.project.id);
    }
}

// A rebuild cut off by the end of the program leaves the last completed full recording in
// place, and a killed export or build leaves its files: the row goes back to that full
// recording, and the files go. Opening must not fail for either; a failure is only logged.
Task<void> tidy_after_interrupted_jobs(AppState& state, Runtime& runtime, const ActiveProject& project,
                                       const Recovery& recovery) {
    const auto log = logger_for("tarvo_lib::project");
    if (!recovery.build_running) {
        Task<void> settle = settle_full_recording(state, runtime, project);
        co_await on_blocking_pool(runtime.blocking_pool(), std::move(settle));
    }
    RunningProjectJobs running;
    running.export_ids.insert(recovery.running_exports.begin(), recovery.running_exports.end());
    running.build = recovery.build_running;
    running.recording = recovery.recording_running;
    running.exports_folder_shared = project.hold.exports_folder_shared();
    // The exports' rows, the records of what they wrote and the removal, in one job of the
    // blocking pool.
    auto remove = [log, root = project.root_dir, database = project.database_path, project_id = project.project.id,
                   running = std::move(running)]() -> std::optional<RemovedLeftovers> {
        Result<std::vector<ExportOutput>> exports = export_outputs(database);
        if (!exports.ok()) {
            log->warn("reading the exports failed error={} project_id={}", exports.error().display(), project_id);
            return std::nullopt;
        }
        // Without the records of what it wrote there, nothing in an "exports" that leads elsewhere
        // is the program's to remove.
        std::map<std::string, RecordedExportFile> written;
        if (Result<std::map<std::string, RecordedExportFile>> listed = list_export_folder_files(database); listed.ok()) {
            written = std::move(listed).value();
        } else {
            log->warn("reading the files written in exports failed error={} project_id={}", listed.error().display(),
                      project_id);
        }
        return remove_job_leftovers(root, *exports, written, running);
    };
    const std::optional<RemovedLeftovers> leftovers = co_await run_blocking(runtime.blocking_pool(), std::move(remove));
    if (!leftovers) co_return;
    const RemovedLeftovers& removed = *leftovers;
    if (!removed.temporary.empty() || !removed.placeholders.empty()) {
        log->info("removed what interrupted jobs left temporary_files={} reserved_names={} project_id={}",
                  removed.temporary.size(), removed.placeholders.size(), project.project.id);
    }
}

}  // namespace

namespace {

// The project folder the user picked (the folder, or any file directly inside it), as its
// canonical path, once its project.db passed the looks that come before anything is read.
Result<fs::path> picked_project_folder(const std::string& path) {
    // The user may pick project.db (or any file) instead of its folder.
    fs::path folder(path);
    if (is_existing_file(folder)) folder = folder.parent_path();

    std::error_code error;
    fs::path root = fs::canonical(folder, error);
    if (error) {
        if (is_permission_error(error)) return folder_out_of_reach(folder_not_entered(folder), error.value());
        if ((error.category() == std::generic_category() || error.category() == std::system_category()) &&
            is_not_answering(error.value())) {
            return folder_not_answering(folder, error.value());
        }
        return AppError::validation(std::string(kNotAProjectFolder));
    }

    const fs::path database_path = root / "project.db";
    if (database_path_too_long(database_path)) {
        return AppError::validation(fmt::format(
            "The path {} is too long for the project's database (at most {} bytes), so the project could not be "
            "opened. Nothing in it was changed. Move the project folder to a shorter path, then open it again.",
            utf8_lossy(database_path.string()), kLongestDatabasePath));
    }
    TARVO_CHECK(check_database_file(database_path));
    return root;
}

// This process's hold on the project in `root`, with its journal made writable again.
Result<ProjectHold> hold_project(const fs::path& root, const fs::path& database_path) {
    Result<ProjectHold> held = ProjectHold::take(root);
    if (!held.ok()) return refused_open(held.error());
    forget_refused_project_logs(root);
    TARVO_CHECK(replace_unwritable_journal(database_path));
    return held;
}

// The recording folder of the project in `root` is a folder inside it.
Status check_recording_folder(const fs::path& root) {
    std::error_code error;
    const fs::path recording = fs::canonical(recording_folder(root), error);
    if (error) {
        if (std::optional<AppError> missing = missing_recording_folder(root, "the project could not be opened")) {
            return *missing;
        }
        return AppError::io(error);
    }
    if (!path_lies_inside(recording, root)) return AppError::invalid_path(recording.string());
    return ok_status();
}

// The opening of the project `opened` names (its folder, database and hold), from the repair of
// what a crash left on. Once opened, the project is moved into the slot.
Task<Result<ProjectSnapshot>> open_held_project(AppHandle app, const OpeningDatabaseSteps& steps,
                                                ActiveProject& opened) {
    AppState& state = app.state();
    const fs::path& database_path = opened.database_path;
    // Endings of this program's own jobs that the disk could not take before: written first,
    // so that the repair of what a crash left does not take them for interrupted work.
    // One that another program's lock keeps out keeps the project from being opened: the repair
    // must not meet those jobs' rows without their endings.
    std::function<Status()> write_endings = [&state, &database_path] {
        return state.unsaved_endings->write_kept(database_path);
    };
    Status endings = co_await steps.run(std::move(write_endings));
    if (!endings.ok() && is_busy_database(endings.error())) co_return endings.error();
    Result<Recovery> recovered = co_await migrate_and_recover(state, database_path, steps);
    if (!recovered.ok()) co_return refused_open(recovered.error());
    Recovery recovery = std::move(recovered).value();

    auto look_at_recording = [root = opened.root_dir] { return check_recording_folder(root); };
    TARVO_CO_CHECK(co_await run_blocking(app.runtime().blocking_pool(), std::move(look_at_recording)));

    opened.project = std::move(recovery.project);

    if (recovery.interrupted_session_id) {
        co_await index_segments_after_crash(state, opened, *recovery.interrupted_session_id);
    }
    co_await tidy_after_interrupted_jobs(state, app.runtime(), opened, recovery);
    // After the full recording's row is settled: what it holds is no loss.
    co_await settle_segment_rows(state, opened);

    co_await clear_preview_sessions(state.preview);
    TARVO_CO_TRY(ProjectSnapshot snapshot,
                 co_await build_project_snapshot(opened, state.preview, recovery.recovered_interrupted_recording));

    // A recording or build may have begun in the open project while this one was being opened:
    // looked at again, in turn with the starts, right before the swap.
    AsyncMutex::Guard no_start = co_await state.recording.starting->lock();
    TARVO_CO_CHECK(co_await check_open_project_is_idle(state));
    auto slot = co_await state.project.lock();
    std::optional<ActiveProject> replaced = std::exchange(*slot, std::move(opened));
    slot.unlock();
    no_start.release();

    auto manual_start = co_await state.manual_clip_start.lock();
    manual_start->reset();
    manual_start.unlock();

    if (replaced) co_await let_go_of(app.runtime().blocking_pool(), std::move(replaced->hold));
    co_return snapshot;
}

}  // namespace

Task<Result<ProjectSnapshot>> open_project(AppHandle app, std::string path) {
    AppState& state = app.state();
    asio::thread_pool& blocking_pool = app.runtime().blocking_pool();
    TARVO_CO_CHECK(co_await check_open_project_is_idle(state));

    // Every call into the folder runs on the blocking pool: on a far or stalled share it waits
    // as long as the share, and a runtime thread must not.
    auto pick = [path = std::move(path)] { return picked_project_folder(path); };
    Result<fs::path> picked = co_await run_blocking(blocking_pool, std::move(pick));
    TARVO_CO_TRY(fs::path root, std::move(picked));
    fs::path database_path = root / "project.db";

    const OpeningDatabaseSteps steps(blocking_pool);
    // Checked before migrating: an empty file or another program's database must not be
    // given our schema on its way to being refused. Before the hold too, which would leave
    // its lock file in a folder that holds no project.
    std::function<Result<bool>()> look_for_project = [&database_path] { return holds_project(database_path); };
    TARVO_CO_TRY(bool holds_a_project, co_await steps.run(std::move(look_for_project)));
    if (!holds_a_project) co_return AppError::validation(std::string(kNotAProjectDatabase));
    // Before anything reads or repairs the rows: another process that has the project open
    // is recording or exporting into it, and its running work is no crash to repair.
    auto take_hold = [&root, &database_path] { return hold_project(root, database_path); };
    Result<ProjectHold> held = co_await run_blocking(blocking_pool, std::move(take_hold));
    TARVO_CO_TRY(ProjectHold hold, std::move(held));

    ActiveProject opened;
    opened.root_dir = std::move(root);
    opened.database_path = std::move(database_path);
    opened.hold = std::move(hold);
    Result<ProjectSnapshot> snapshot = co_await open_held_project(app, steps, opened);
    // An opening that failed gives the project back; one that succeeded moved it into the slot.
    co_await let_go_of(blocking_pool, std::move(opened.hold));
    co_return snapshot;
}

Task<Status> close_project(AppHandle app) {
    AppState& state = app.state();
    // A start opens its new project before its recording is in the slot: taken in turn with the
    // starts, the look below never finds a recording's project without its recording.
    AsyncMutex::Guard no_start = co_await state.recording.starting->lock();
    auto slot = co_await state.project.lock();
    if (!slot->has_value()) co_return ok_status();
    const ActiveProject& open = **slot;
    const bool recording = co_await is_recording_project(state.recording, open.project.id);
    const bool finalizing = co_await master_job_running(state.master_jobs, open.project.id);
    bool endings_kept = false;
    for (UnsavedEndings::Subject subject : {UnsavedEndings::Subject::Export, UnsavedEndings::Subject::FullRecording,
                                            UnsavedEndings::Subject::ProjectStatus,
                                            UnsavedEndings::Subject::RecordingSession}) {
        endings_kept = endings_kept || state.unsaved_endings->kept(open.database_path, subject).has_value();
    }
    if (recording || finalizing || endings_kept) co_return ok_status();
    logger_for("tarvo_lib::project")->info("project given up at the launch view project_id={}", open.project.id);
    ProjectHold given_up = std::move((*slot)->hold);
    slot->reset();
    slot.unlock();
    no_start.release();

    auto manual_start = co_await state.manual_clip_start.lock();
    manual_start->reset();
    manual_start.unlock();
    // The preview lets go of the project's files too.
    co_await clear_preview_sessions(state.preview);
    // Last: the command answers once the project is free for another window, and a project
    // opened meanwhile keeps its preview and its clip start.
    co_await let_go_of(app.runtime().blocking_pool(), std::move(given_up));
    co_return ok_status();
}

}  // namespace tarvo
