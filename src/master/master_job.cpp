#include "master/master_job.hpp"

#include "database/master_builds.hpp"
#include "database/masters.hpp"
#include "database/export_folder_files.hpp"
#include "database/exports.hpp"
#include "export/concat_manifest.hpp"
#include "export/ffmpeg_process.hpp"
#include "export/media_tools.hpp"
#include "lib/app_state.hpp"
#include "logs_and_paths/file_writes.hpp"
#include "master/build_sources.hpp"
#include "master/full_recording_builds.hpp"
#include "master/master_ffmpeg.hpp"
#include "master/master_probe.hpp"
#include "master/master_progress.hpp"
#include "master/segment_stream_parameters.hpp"
#include "model/saturating.hpp"
#include "model/unicode.hpp"
#include "logs_and_paths/paths.hpp"
#include "project/disk_room.hpp"
#include "project/busy_database_waits.hpp"
#include "project/own_files.hpp"
#include "project/project_paths.hpp"
#include "runtime/step_hold.hpp"
#include "runtime/unsaved_endings.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <numeric>
#include <set>
#include <system_error>

// g++ 12 mistakes Asio's recycling frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarvo {

namespace fs = std::filesystem;

fs::path master_output_path(const ActiveProject& project) {
    return project.root_dir / "exports" / full_recording_file_name(project.project.name);
}

fs::path master_manifest_path(const fs::path& root_dir, std::string_view master_id) {
    return root_dir / "temp" / fmt::format("master-{}.ffconcat", master_id);
}

fs::path master_partial_path(const fs::path& root_dir, std::string_view master_id) {
    return root_dir / "exports" / fmt::format(".master-{}.partial.mp4", master_id);
}

namespace {

// What a failed build tells after the disk's words.
constexpr std::string_view kNotCreated = "the full recording was not created";
constexpr std::string_view kBuildKept = "The recording and any earlier full recording are kept";
constexpr std::string_view kBuildAgain = "create the full recording again";

std::string path_text(const fs::path& path) { return utf8_lossy(path.string()); }

fs::path segment_file(const ActiveProject& project, const Segment& segment) {
    return project.root_dir / segment.file_path;
}

std::int64_t total_duration_ms(const std::vector<Segment>& segments) {
    return std::accumulate(segments.begin(), segments.end(), std::int64_t{0},
                           [](std::int64_t sum, const Segment& s) { return saturating_add(sum, s.duration_ms); });
}

SourceCoverage coverage_of_segments(const std::vector<Segment>& segments) {
    std::vector<std::int64_t> durations;
    durations.reserve(segments.size());
    for (const Segment& s : segments) durations.push_back(s.duration_ms);
    return coverage_of(durations);
}

// The build's file work runs on the blocking pool.
template <typename F>
auto on_blocking_pool(const AppHandle& app, F fn) {
    return run_blocking(app.runtime().blocking_pool(), std::move(fn));
}

// Starts writing the file's data out to disk, without waiting for the writes to finish.
Task<void> start_write_out(AppHandle app, fs::path file) {
    auto start = [file = std::move(file)] {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        ::close(fd);
    };
    co_await on_blocking_pool(app, std::move(start));
}

class MasterBuild {
public:
    explicit MasterBuild(MasterJobInputs& in)
        : in_(in),
          root_(in.project.root_dir),
          database_(in.project.database_path),
          project_id_(in.project.project.id),
          manifest_(master_manifest_path(root_, in.master_id)),
          partial_(master_partial_path(root_, in.master_id)),
          total_ms_(total_duration_ms(in.segments)),
          coverage_(coverage_of_segments(in.segments)) {}

    Task<Status> body() {
        TARVO_CO_TRY(ffmpeg_, require_tool(*in_.tools, ToolKind::Ffmpeg));
        if (!in_.sources_checked) TARVO_CO_CHECK(co_await check_sources());

        // The list looks at every segment's file: on the blocking pool with the writing, so that
        // neither a runtime thread nor the queueing that starts this job waits for those looks.
        auto write_manifest = [this]() -> Status {
            TARVO_TRY(std::string manifest_text, write_concat_list(root_, in_.segments));
            return write_whole_file(manifest_, manifest_text);
        };
        TARVO_CO_CHECK(co_await on_blocking_pool(in_.app, std::move(write_manifest)));
        TARVO_CO_CHECK(co_await report_route(master_mode::kStreamCopy));

        std::string_view route = master_mode::kStreamCopy;
        const AppError mixed = AppError::other("The segments differ in codec, frame size or sample rate");
        Status copied = mixed;
        const SegmentAgreement agreement = segments_agree();
        if (agreement != SegmentAgreement::Differ) {
            copied = co_await run_ffmpeg(true, std::nullopt);
            // With a segment whose headers could not be read the copy only shows whether
            // FFmpeg can read every segment; the file itself may mix parameters.
            if (copied.ok() && agreement == SegmentAgreement::Unknown) copied = mixed;
            if (copied.ok()) {
                TARVO_CO_CHECK(co_await noted_made_file());
                copied = co_await validate_made_file();
            }
        }
        // A failed or refused copy is set aside and never reported: the re-encode decides.
        if (!copied.ok()) {
            // Missing or unreadable sources would be missing from the re-encode too, and a
            // canceled build starts nothing more.
            if (sources_lost_) co_return std::move(copied).error();
            // A disk that could not take the copy cannot take the re-encode either.
            if (copied.error().is_storage()) co_return std::move(copied).error();
            if (copied.error().kind() == ErrorKind::Canceled || in_.cancel.fired()) co_return AppError::canceled();
            co_await remove_partial();
            TARVO_CO_TRY(FrameSize frame,
                         co_await probe_master_frame_size(*in_.tools, segment_file(in_.project, in_.segments.front()),
                                                          in_.cancel));
            TARVO_CO_CHECK(co_await report_route(master_mode::kReencoded));
            TARVO_CO_CHECK(co_await run_ffmpeg(false, frame));
            TARVO_CO_CHECK(co_await noted_made_file());
            TARVO_CO_CHECK(co_await validate_made_file());
            route = master_mode::kReencoded;
        }

        // Its fingerprint is read here, once: it knows the file again after a disk is plugged in
        // again or the folder copied.
        auto read = [path = partial_] { return written_file_identity(path); };
        const std::optional<StoredFileIdentity> made = co_await on_blocking_pool(in_.app, std::move(read));
        if (!made) co_return AppError::io(std::make_error_code(std::errc::no_such_file_or_directory));
        // Made and validated: another program's lock on the database is waited out, never a
        // reason to throw the file away.
        Result<fs::path> placed = AppError::canceled();
        asio::steady_timer retry(co_await asio::this_coro::executor);
        for (;;) {
            auto move_into_place = [this, made = *made, route = std::string(route)]() {
                const QuickBusyWait quick(kCommandReadTryMs);
                return place(made, route);
            };
            // The preview lets go of the earlier full recording first: a share refuses to
            // replace a file held open.
            PreviewFileTurn files;
            if (in_.app.shared_state()) files = co_await close_preview_files(in_.app.state().preview);
            placed = co_await on_blocking_pool(in_.app, std::move(move_into_place));
            files.release();
            if (placed.ok() || !is_busy_database(placed.error()) || in_.cancel.fired()) break;
            retry.expires_after(kJobStepRetryDelay);
            co_await retry.async_wait(asio::use_awaitable);
        }
        TARVO_CO_TRY(final_path_, std::move(placed));
        placed_ = true;
        route_ = std::string(route);
        (void)forget_export_folder_file(database_, partial_.filename().string());

        // Cancel is no longer honoured: the earlier full recording is gone, and this file
        // validated before the rename, which keeps its bytes, so it is not checked again here.
        if (StepHold* hold = placed_hold()) co_await hold->pass(in_.cancel);

        // The row and the build's record together: the clean-up trusts a completed row only
        // with the list of what it was built from.
        std::function<Status()> record = [this, route] {
            return record_completed_build(database_, in_.master_id, route, in_.note);
        };
        TARVO_CO_CHECK(co_await once_the_database_lets(std::move(record), in_.cancel));
        committed_ = true;
        const MasterProgress done = master_progress(in_.master_id, project_id_, master_status::kCompleted, 1.0,
                                                    path_text(final_path_), std::string(route), in_.note);
        TARVO_CO_CHECK(emit_master_event(in_.app, master_events::kProgress, done));
        TARVO_CO_CHECK(map_emit_error(emit_master_event(in_.app, master_events::kCompleted, done)));
        co_await remove_quietly(manifest_);
        co_return ok_status();
    }

    Task<void> close_with(const AppError& error) {
        if (placed_) {
            co_await close_placed();
            co_return;
        }
        const std::string_view status =
            error.kind() == ErrorKind::Canceled ? master_status::kCanceled : master_status::kFailed;
        const std::string text = by_project_folder(error, root_)
                                     .in_storage_context(kNotCreated, kBuildKept, kBuildAgain)
                                     .display();
        co_await remove_partial();
        co_await remove_quietly(manifest_);
        // A rebuild that did not complete leaves the last completed full recording in place: the
        // row goes back to that one, before the events send the front end to read it. That file
        // validated when its build completed and is unchanged since; FFprobe, which may be what
        // hangs, is not asked again on the way out. A disk that cannot take the ending now gets
        // it as soon as it can.
        UnsavedEndings::Ending ending;
        ending.subject = UnsavedEndings::Subject::FullRecording;
        ending.id = in_.master_id;
        ending.status = std::string(status);
        ending.message = text;
        ending.write = [id = in_.master_id, status = std::string(status), text,
                        project = in_.project](const fs::path& database) -> Status {
            TARVO_CHECK(update_master_progress(database, id, status, 0.0, std::nullopt, text, false));
            TARVO_CHECK(drop_unfinished_build(database, id));
            Result<bool> returned = return_to_unchanged_completed_build(project);
            if (!returned.ok()) return std::move(returned).error();
            return ok_status();
        };
        UnsavedEndings* endings = in_.app.shared_state() ? in_.app.state().unsaved_endings.get() : nullptr;
        (void)write_ending(endings, database_, std::move(ending));
        const MasterProgress final_state =
            master_progress(in_.master_id, project_id_, status, 0.0, std::nullopt, std::nullopt, text);
        (void)emit_master_event(in_.app, master_events::kProgress, final_state);
        (void)emit_master_event(in_.app,
                                status == master_status::kCanceled ? master_events::kCompleted : master_events::kFailed,
                                final_state);
    }

private:
    // The file at the final name is this build's and the earlier full recording is gone, so the
    // row never goes back to that one. The file validated before the rename, so the build is
    // completed whatever ended the job after it. That ending is true for the running program at
    // once: a disk that refuses it now gets it as soon as it takes writes again, as every job's
    // ending does, and meanwhile the snapshot shows it and the placed record lets the next
    // opening or build settle the build.
    Task<void> close_placed() {
        co_await remove_quietly(manifest_);
        if (!committed_) {
            UnsavedEndings::Ending ending;
            ending.subject = UnsavedEndings::Subject::FullRecording;
            ending.id = in_.master_id;
            ending.status = std::string(master_status::kCompleted);
            ending.message = in_.note;
            ending.write = [id = in_.master_id, route = route_, note = in_.note,
                            hold = in_.project.hold](const fs::path& database) {
                return record_completed_or_row_only(database, id, route, note);
            };
            UnsavedEndings* endings = in_.app.shared_state() ? in_.app.state().unsaved_endings.get() : nullptr;
            (void)write_ending(endings, database_, std::move(ending));
        }
        const MasterProgress final_state = master_progress(in_.master_id, project_id_, master_status::kCompleted, 1.0,
                                                           path_text(final_path_), route_, in_.note);
        (void)emit_master_event(in_.app, master_events::kProgress, final_state);
        (void)emit_master_event(in_.app, master_events::kCompleted, final_state);
    }

    // Where a test holds the build once its file has taken the final name; none in the program.
    StepHold* placed_hold() const {
        return in_.app.shared_state() ? in_.app.state().master_placed_hold.get() : nullptr;
    }

    // The completed row with the build's record; where the database refuses the record for a
    // reason that is not the disk's (a lock held too long, say), the row alone, so that it does
    // not say "finalizing" for good: the build's placed record stays for the next opening or
    // build to settle. A refusal of the disk is returned as it is, to be tried again later.
    static Status record_completed_or_row_only(const fs::path& database, const std::string& id,
                                               const std::string& route, const std::optional<std::string>& note) {
        Status recorded = record_completed_build(database, id, route, note);
        if (recorded.ok() || recorded.error().is_storage()) return recorded;
        return update_master_progress(database, id, master_status::kCompleted, 1.0, route, note, true);
    }

    // The file takes the final name under a record of whose it is: from the rename on, the file
    // there is this build's whatever ends the job, and the next opening can tell. The name is
    // checked as the file takes it: it replaces only the earlier full recording the build was
    // queued to replace, still as that build left it (looked at right before the rename, which
    // replaces it in one step: there is never a moment without one); anything else standing at
    // the name, put there while the build ran, is left alone and the file takes the next free
    // name, as a clip export does. Runs on the blocking pool.
    Result<fs::path> place(const StoredFileIdentity& made, const std::string& route) {
        TARVO_TRY(std::vector<std::string> exported, export_output_paths(database_));
        const std::set<std::string> claimed(exported.begin(), exported.end());
        const ExportsFolder folder = exports_folder(root_);
        const fs::path exports_dir = in_.final_path.parent_path();
        const std::string stem = fs::path(full_recording_file_name(in_.project.project.name)).stem().string();
        for (int k = 1; k <= 9999; ++k) {
            const fs::path candidate =
                k == 1 ? in_.final_path : exports_dir / numbered_file_name(stem, k, ".mp4");
            const std::string text = path_text(candidate);
            if (k > 1 && claimed.contains(text)) continue;
            struct stat info {};
            const bool taken = ::lstat(candidate.c_str(), &info) == 0;
            if (!taken && errno != ENOENT) return AppError::io_errno_at(errno, candidate);
            if (taken) {
                // A folder at the build's own name is no place for it, and says so.
                if (k == 1 && S_ISDIR(info.st_mode)) return AppError::io_errno_at(EISDIR, candidate);
                if (k > 1 || !in_.replaces || !S_ISREG(info.st_mode) ||
                    !is_own_export_file_at(folder, candidate, identity_of(info), in_.replaces)) {
                    continue;
                }
            }
            TARVO_CHECK(record_build_placed(database_, in_.master_id, made, route, text));
            if (taken) {
                // Looked at again right before the rename: the record write took a moment.
                if (!is_own_export_file_at(folder, candidate, file_identity(candidate), in_.replaces)) continue;
                if (::rename(partial_.c_str(), candidate.c_str()) != 0) return AppError::io_errno_at(errno, candidate);
                return candidate;
            }
            const int moved = rename_without_replacing(partial_, candidate);
            if (moved == 0) return candidate;
            if (moved != EEXIST) return AppError::io_errno_at(moved, candidate);
        }
        return AppError::validation("No free file name is left in the exports folder for the full recording");
    }

    // The partial file is created by the build itself, in "exports" beside the final name, and
    // recorded before FFmpeg writes into it (FFmpeg keeps the file it is given): whatever stops
    // the program, the next opening can tell this build's leftover from a file of the same
    // name in an "exports" that leads elsewhere.
    Task<Status> claim_partial() {
        co_await remove_partial();
        auto create = [path = partial_]() { return create_new_file(path); };
        std::variant<StoredFileIdentity, int> created = co_await on_blocking_pool(in_.app, std::move(create));
        if (const int* error = std::get_if<int>(&created)) co_return AppError::io_errno_at(*error, partial_);
        partial_identity_ = std::get<StoredFileIdentity>(created);
        co_return record_export_folder_file(database_, partial_.filename().string(), *partial_identity_, true);
    }

    // Removes the partial file while it is the one this build created.
    Task<void> remove_partial() {
        if (!partial_identity_) co_return;
        auto remove = [path = partial_, made = *partial_identity_] {
            const std::optional<StoredFileIdentity> found = file_identity(path);
            if (found && found->device == made.device && found->inode == made.inode) ::unlink(path.c_str());
        };
        co_await on_blocking_pool(in_.app, std::move(remove));
        partial_identity_.reset();
    }

    Task<void> remove_quietly(fs::path path) {
        auto remove = [path = std::move(path)] {
            std::error_code ec;
            fs::remove(path, ec);
        };
        co_await on_blocking_pool(in_.app, std::move(remove));
    }

    Task<Status> report_route(std::string_view route) {
        TARVO_CO_CHECK(update_master_progress(database_, in_.master_id, master_status::kFinalizing, 0.0,
                                              std::string(route), std::nullopt, false));
        co_return emit_master_progress(in_.app, in_.master_id, project_id_, master_status::kFinalizing, 0.0,
                                       std::nullopt, std::string(route), std::nullopt);
    }

    enum class SegmentAgreement { Agree, Differ, Unknown };

    // Whether a stream copy can join the segments into a file that plays correctly, from the
    // headers read when the build was queued: Unknown when the segments that could be read
    // agree but some could not be read.
    SegmentAgreement segments_agree() const {
        std::vector<std::optional<SegmentStreamParameters>> read;
        read.reserve(in_.stream_parameters.size());
        bool unread = in_.stream_parameters.size() != in_.segments.size();
        for (const std::optional<SegmentStreamParameters>& parameters : in_.stream_parameters) {
            if (parameters) read.push_back(parameters);
            else unread = true;
        }
        if (!stream_parameters_agree(read)) return SegmentAgreement::Differ;
        return unread ? SegmentAgreement::Unknown : SegmentAgreement::Agree;
    }

    // One FFmpeg run, then the check that every source is still there: FFmpeg's concat
    // demuxer skips an entry it cannot open and still exits with 0.
    Task<Status> run_ffmpeg(bool stream_copy, std::optional<FrameSize> frame) {
        TARVO_CO_CHECK(co_await claim_partial());
        MasterRun run;
        run.app = in_.app;
        run.root_dir = root_;
        run.database_path = database_;
        run.master_id = in_.master_id;
        run.project_id = project_id_;
        run.ffmpeg = ffmpeg_;
        run.manifest = manifest_;
        run.output = partial_;
        run.total_ms = total_ms_;
        run.stream_copy = stream_copy;
        run.frame = frame;
        Status ran = co_await run_master_ffmpeg(std::move(run), in_.cancel);
        if (!ran.ok() && ran.error().kind() == ErrorKind::Canceled) co_return ran;
        // A file larger than the disk holds is as large by any route: the re-encode would only
        // take as long as the recording to fail the same way.
        if (!ran.ok() && (ran.error() == AppError::io_errno(EFBIG) || stopped_at_file_size_limit(partial_))) {
            co_return too_large_for_disk(partial_, kNotCreated, kBuildKept, kBuildAgain);
        }
        // FFmpeg gives no error code: a run that failed on a disk found full, read-only or not
        // writable failed for that.
        if (!ran.ok() && ran.error().kind() != ErrorKind::Validation && !ran.error().is_storage()) {
            if (std::optional<AppError> found = storage_error_found_at(partial_)) co_return *found;
        }
        // A segment FFmpeg could not read, unless the disk holding them all is gone.
        if (!ran.ok() && ran.error().kind() == ErrorKind::Validation) {
            if (std::optional<AppError> gone = project_unreachable()) co_return *gone;
            sources_lost_ = true;
            co_return ran;
        }
        TARVO_CO_CHECK(co_await sources_still_present());
        co_return ran;
    }

    // The looks the queueing left to the build, before anything is made from the files.
    Task<Status> check_sources() {
        auto checked = co_await check_indexed_build_sources(in_.project, in_.segments, in_.tools,
                                                            in_.app.runtime().blocking_pool(), in_.cancel);
        if (!checked.ok()) {
            // Nothing was removed from a disk that is gone: the build cannot go on without it.
            if (std::optional<AppError> gone = project_unreachable()) co_return *gone;
            sources_lost_ = true;
            co_return std::move(checked).error();
        }
        in_.stream_parameters = std::move(checked).value();
        co_return ok_status();
    }

    Task<Status> sources_still_present() {
        std::vector<fs::path> files;
        for (const Segment& segment : in_.segments) files.push_back(segment_file(in_.project, segment));
        auto all_present = [files = std::move(files)] {
            for (const fs::path& file : files) {
                if (!is_existing_file(file)) return false;
            }
            return true;
        };
        const bool present = co_await on_blocking_pool(in_.app, std::move(all_present));
        if (!present) {
            // Nothing was removed from a disk that is gone: the build cannot go on without it.
            if (std::optional<AppError> gone = project_unreachable()) co_return *gone;
            sources_lost_ = true;
            co_return AppError::validation(
                "Source segments were removed while the full recording was being built, so it would be incomplete");
        }
        co_return ok_status();
    }

    // The Storage error of the project's folder when its disk is gone.
    std::optional<AppError> project_unreachable() const {
        std::optional<fs::path> gone = unreachable_folder(root_);
        if (!gone) return std::nullopt;
        return unreachable_storage(root_, "found when the sources could not be read");
    }

    Task<Status> validate(fs::path file) {
        Status valid = co_await validate_master_file(file, *in_.tools, coverage_, in_.cancel);
        if (!valid.ok() && valid.error().kind() != ErrorKind::Canceled && !valid.error().is_storage()) {
            if (std::optional<AppError> found = storage_error_found_at(file)) co_return *found;
        }
        co_return valid;
    }

    // The file FFmpeg made, noted before it is checked and takes its final name: whoever later
    // finds a file there can tell whether it is the one this build made (rename keeps both).
    // The note is a database commit, so it comes before the write-out below starts.
    Task<Status> noted_made_file() {
        std::function<Status()> note = [this] { return note_made_file(); };
        co_return co_await once_the_database_lets(std::move(note), in_.cancel);
    }

    Status note_made_file() {
        if (std::optional<StoredFileIdentity> made = file_identity(partial_)) {
            return record_build_file(database_, in_.master_id, *made);
        }
        return ok_status();
    }

    // Validates the file FFmpeg made while, when it is to replace an earlier full recording,
    // the disk starts writing it out. A rename over a file makes the file system write the new
    // file's data out before the rename is committed (ext4 does, so that a crash cannot leave
    // an empty file where the old one was), and the completed row's commit then waits for all
    // of it; started here, the writing runs beside this validation and the placing of the file.
    Task<Status> validate_made_file() {
        TaskHandle writing;
        if (is_existing_file(in_.final_path)) {
            writing = spawn_task(in_.app.runtime(), start_write_out(in_.app, partial_), "full recording write-out");
        }
        Status valid = co_await validate(partial_);
        if (writing.valid()) co_await writing.join();
        co_return valid;
    }

    MasterJobInputs& in_;
    fs::path root_;
    fs::path database_;
    std::string project_id_;
    fs::path manifest_;
    fs::path partial_;
    // The partial file as the build created it, while it is there.
    std::optional<StoredFileIdentity> partial_identity_;
    // Where the file went: the final name, or the next free one.
    fs::path final_path_;
    std::int64_t total_ms_;
    SourceCoverage coverage_;
    fs::path ffmpeg_;
    bool sources_lost_ = false;
    // The file has taken the final name.
    bool placed_ = false;
    std::string route_;
    // The completed row is committed.
    bool committed_ = false;
};

}  // namespace

Task<void> run_master_job(MasterJobInputs inputs) {
    MasterBuild build(inputs);
    Status result = co_await build.body();
    if (!result.ok()) co_await build.close_with(result.error());
}

}  // namespace tarvo
