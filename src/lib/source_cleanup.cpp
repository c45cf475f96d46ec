#include "lib/source_cleanup.hpp"

#include "database/master_builds.hpp"
#include "database/masters.hpp"
#include "database/segments.hpp"
#include "export/media_tools.hpp"
#include "lib/app_state.hpp"
#include "master/master_probe.hpp"
#include "model/saturating.hpp"
#include "model/unicode.hpp"
#include "project/media_sources.hpp"
#include "project/own_files.hpp"
#include "project/project_paths.hpp"
#include "project/segment_wholeness.hpp"
#include "project/project_snapshot.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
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

// The segment files the full recording holds and that are still there, resolved and checked
// to lie in the recording folder, all before anything is deleted. Only the segments the build
// joined (`built_from`, by id) count, and each only while its file has the size it had then: a
// segment left out of the build, or whose file was replaced since, may hold media the full
// recording lacks, whatever went missing and came back in between.
Result<std::vector<SegmentToDelete>> segments_to_delete(const std::vector<Segment>& segments,
                                                        const std::vector<BuildSource>& built_from,
                                                        const fs::path& root_dir, const fs::path& recording_dir) {
    std::map<std::string, std::int64_t> joined_sizes;
    for (const BuildSource& source : built_from) joined_sizes.emplace(source.segment_id, source.file_size_bytes);
    std::vector<SegmentToDelete> found;
    for (const Segment& segment : segments) {
        if (segment.status != kSegmentComplete) continue;
        const fs::path joined = root_dir / segment.file_path;
        if (joined.extension() != ".ts") continue;
        std::error_code ec;
        fs::path file = fs::canonical(joined, ec);
        if (ec) continue;  // already gone
        // Every row's file is checked, joined or not: a row leading out of the recording
        // folder means the rows cannot be trusted, and nothing is deleted.
        if (!path_lies_inside(file, recording_dir)) return AppError::invalid_path(file.string());
        const auto joined_size = joined_sizes.find(segment.id);
        if (joined_size == joined_sizes.end()) continue;
        const std::uintmax_t size = fs::file_size(file, ec);
        // A file that is not whole is in no full recording: it is never removed, whatever its
        // row says (rows written before that was checked may call it complete).
        if (ec || !segment_size_is_whole(size) || static_cast<std::int64_t>(size) != joined_size->second) continue;
        found.push_back(SegmentToDelete{std::move(file), segment.duration_ms});
    }
    return found;
}

// The full recording is about to become the only copy of the segments: it must be the file its
// build made, unchanged since (another file of the same length would pass every probe), and its
// data and its name in "exports" must be on the disk, not only in the page cache (a rename into
// a new name is not flushed by itself, so a power cut could leave an empty file behind). The
// checks are made on the open file that is flushed.
// In an "exports" that leads elsewhere only a record that names the file (its device and inode)
// makes it the build's (is_own_export_file), or, once those changed (a disk plugged in again, a
// copy), its content's fingerprint keyed with the user's key (recognised_by_content): then its
// facts as found now are given back, to be recorded.
Result<std::optional<StoredFileIdentity>> make_build_file_durable(const fs::path& file,
                                                                  const std::optional<StoredFileIdentity>& made,
                                                                  const ExportsFolder& exports) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return AppError::io_errno_at(errno, file);
    struct stat info {};
    const bool read = ::fstat(fd, &info) == 0;
    const int stat_errno = errno;
    if (!read) {
        ::close(fd);
        return AppError::io_errno_at(stat_errno, file);
    }
    std::optional<StoredFileIdentity> recognised;
    const bool regular = S_ISREG(info.st_mode);
    const StoredFileIdentity found = identity_of(info);
    if (made && regular && !is_own_export_file(exports, found, made) &&
        recognised_by_content(file, found, made)) {
        recognised = recognised_identity(found, *made);
    }
    if (!made || !regular || (!recognised && !is_own_export_file(exports, found, made))) {
        ::close(fd);
        const std::string shown = utf8_lossy(file.string());
        if (!made) {
            return AppError::validation(fmt::format(
                "The full recording \"{}\" cannot be told from another file: its build recorded nothing of it. The "
                "source segments were not removed; create the full recording again, then remove them",
                shown));
        }
        return AppError::validation(fmt::format(
            "The full recording \"{}\" is not the file its build made: its size, modification time and content were "
            "checked against what the build recorded and differ (it was replaced or changed since). The source "
            "segments were not removed; create the full recording again, then remove them",
            shown));
    }
    const bool synced = ::fsync(fd) == 0;
    const int sync_errno = errno;
    ::close(fd);
    if (!synced) return AppError::io_errno_at(sync_errno, file);

    const int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return AppError::io_errno_at(errno, file.parent_path());
    const bool dir_synced = ::fsync(dir) == 0;
    const int dir_errno = errno;
    ::close(dir);
    if (!dir_synced) return AppError::io_errno_at(dir_errno, file.parent_path());
    return recognised;
}

bool is_in_use(const AppError& error) {
    const StorageFailure* failure = error.storage_failure();
    return failure != nullptr && failure->problem == StorageProblem::InUse;
}

// A refusal names the folder the file is removed from: that is what the disk refuses to change;
// a file another program holds open (a network share refuses to remove it) is named itself.
Task<Status> delete_file(Runtime& runtime, fs::path file) {
    auto remove = [file = std::move(file)]() -> Status {
        std::error_code ec;
        fs::remove(file, ec);
        const bool busy = ec == std::errc::device_or_resource_busy || ec == std::errc::text_file_busy;
        if (ec) return AppError::io_at(ec, busy ? file : file.parent_path());
        return ok_status();
    };
    Status removed = co_await run_blocking(runtime.blocking_pool(), std::move(remove));
    co_return removed;
}

// What was removed and what another program kept.
AppError some_segments_in_use(std::size_t removed, std::size_t total, const std::vector<fs::path>& kept,
                              const fs::path& root_dir) {
    std::string names;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) names += i + 1 == kept.size() ? " and " : ", ";
        names += utf8_lossy(kept[i].lexically_relative(root_dir).string());
    }
    const bool one = kept.size() == 1;
    return AppError::validation(fmt::format(
        "Removed {} of {} source segments. {} {} in use by another program, so {} kept. Close {} in the program that "
        "has {} open, then remove the sources again.",
        removed, total, names, one ? "is" : "are", one ? "it was" : "they were", one ? "it" : "them",
        one ? "it" : "them"));
}

Task<Result<ProjectSnapshot>> remove_source_segments(AppState& state, Runtime& runtime);

}  // namespace

Task<Result<ProjectSnapshot>> cleanup_source_segments(AppState& state, Runtime& runtime) {
    Result<ProjectSnapshot> done = co_await remove_source_segments(state, runtime);
    if (done.ok() || !done.error().is_storage()) co_return done;
    // Nothing is rolled back: what was removed before the refusal stays removed.
    co_return done.error().in_storage_context("the source segments were not removed",
                                              "The full recording and every segment not removed yet are kept",
                                              "remove the source segments again");
}

namespace {

Task<Result<ProjectSnapshot>> remove_source_segments(AppState& state, Runtime& runtime) {
    TARVO_CO_TRY(ActiveProject project, co_await active_project(state));
    const std::string& id = project.project.id;
    const bool recording = co_await is_recording_project(state.recording, id);
    if (recording) co_return AppError::validation("Stop recording before removing source segments");
    // Held until the last deletion: no build or export of the project can start meanwhile,
    // and none may be running when it is taken.
    auto [turn, busy] = state.master_jobs.source_turns->begin_cleanup(id);
    switch (busy) {
        case SourceTurns::Busy::None: break;
        case SourceTurns::Busy::Build:
            co_return AppError::validation("Wait for full recording finalization to finish");
        case SourceTurns::Busy::Export:
            co_return AppError::validation("Wait for clip exports to finish before removing source segments");
        case SourceTurns::Busy::CleanUp:
            co_return AppError::validation("The source segments are already being removed");
    }
    const bool finalizing = co_await master_job_running(state.master_jobs, id);
    if (finalizing) co_return AppError::validation("Wait for full recording finalization to finish");
    co_await prune_finished_export_jobs(state.export_jobs);
    const std::size_t exports = co_await state.export_jobs.size();
    if (exports > 0) co_return AppError::validation("Wait for clip exports to finish before removing source segments");

    TARVO_CO_TRY(std::optional<MasterRecording> record, load_recording_master(project.database_path));
    std::optional<MasterRecording> master = completed_master(std::move(record));
    if (!master) co_return AppError::validation("A verified full recording is required before cleanup");
    // What the full recording was built from, exactly; without that list (a full recording
    // made before builds kept one) nothing is deleted on a guess.
    TARVO_CO_TRY(std::optional<FullRecordingBuild> build, load_build(project.database_path, master->id));
    if (!build || build->status != build_status::kCompleted || !build->sources_listed) {
        co_return AppError::validation(
            "The full recording does not record which source segments it holds; create it again before removing "
            "them");
    }

    // The recording folder is the project's "recording", as for the build and the clip
    // sources; the stored recordingPath is not consulted.
    std::error_code ec;
    const fs::path root = fs::canonical(project.root_dir, ec);
    if (ec) co_return AppError::io_at(ec, project.root_dir);
    const fs::path recording_dir = fs::canonical(recording_folder(project.root_dir), ec);
    if (ec) co_return AppError::io_at(ec, recording_folder(project.root_dir));
    // The file in the project's own "exports" by its stored name, as Show file finds it: a project
    // folder moved elsewhere still names where it was. That folder may be a link to another disk.
    const std::optional<fs::path> own_file = output_file_in_project(project.root_dir, master->output_path);
    if (!own_file) co_return AppError::invalid_path("Project media paths are outside the project folder");
    const fs::path master_file = fs::canonical(*own_file, ec);
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
        co_return AppError::validation(fmt::format(
            "The file {} is no longer there (it was moved or deleted), so the source segments were not removed. Put "
            "the full recording back, or create it again, then remove the sources.",
            utf8_lossy(own_file->string())));
    }
    if (ec) co_return AppError::io(ec);
    const fs::path exports_dir = fs::canonical(project.root_dir / "exports", ec);
    if (ec) co_return AppError::io(ec);
    if (!path_lies_inside(recording_dir, root) || !path_lies_inside(master_file, exports_dir)) {
        co_return AppError::invalid_path("Project media paths are outside the project folder");
    }
    // FFprobe tells a file it may not read from a broken one only in its own words.
    if (const int fd = ::open(master_file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) {
        ::close(fd);
    } else if (errno == EACCES || errno == EPERM) {
        co_return AppError::validation(fmt::format(
            "The full recording {} cannot be read by this program, so the source segments were not removed. "
            "Give your user read access to it, then remove the sources again.",
            utf8_lossy(master_file.string())));
    }
    TARVO_CO_CHECK(co_await probe_media_duration(*state.tool_paths, master_file));

    TARVO_CO_TRY(std::vector<Segment> segments, list_segments(project.database_path));
    TARVO_CO_TRY(std::vector<BuildSource> built_from, list_build_sources(project.database_path, build->id));
    TARVO_CO_TRY(std::vector<SegmentToDelete> doomed,
                 segments_to_delete(segments, built_from, project.root_dir, recording_dir));

    // The full recording becomes the only copy of every segment about to go, all of which it
    // was built from. Its length is checked as thoroughly as the build did, against what it
    // was built from and against the segments about to go, whichever asks more.
    std::vector<std::int64_t> doomed_ms;
    for (const SegmentToDelete& segment : doomed) doomed_ms.push_back(segment.duration_ms);
    SourceCoverage required = coverage_of(doomed_ms);
    if (!doomed_ms.empty()) {
        const std::int64_t shortest = *std::min_element(doomed_ms.begin(), doomed_ms.end());
        const SourceCoverage built{master->source_duration_ms,
                                   coverage_margin_ms(master->source_segment_count, shortest)};
        if (built.duration_ms - built.margin_ms > required.duration_ms - required.margin_ms) required = built;
    }
    TARVO_CO_CHECK(co_await validate_master_file(master_file, *state.tool_paths, required));
    auto make_durable = [file = master_file, made = build->file, exports = exports_folder(project.root_dir)]() {
        return make_build_file_durable(file, made, exports);
    };
    TARVO_CO_TRY(std::optional<StoredFileIdentity> recognised,
                 co_await run_blocking(runtime.blocking_pool(), std::move(make_durable)));
    if (recognised) TARVO_CO_CHECK(record_build_file(project.database_path, build->id, *recognised));

    // The preview lets go of the files first: a share refuses to remove a file held open.
    co_await clear_preview_sessions(state.preview);
    PreviewFileTurn files = co_await close_preview_files(state.preview);
    // A file another program holds open is kept and the rest go on; any other refusal stops.
    std::vector<fs::path> in_use;
    for (SegmentToDelete& segment : doomed) {
        fs::path file = segment.file;
        Status removed = co_await delete_file(runtime, std::move(segment.file));
        if (!removed.ok() && is_in_use(removed.error())) {
            in_use.push_back(std::move(file));
            continue;
        }
        TARVO_CO_CHECK(std::move(removed));
    }
    if (!in_use.empty()) {
        turn.release();
        co_return some_segments_in_use(doomed.size() - in_use.size(), doomed.size(), in_use, root);
    }
    const fs::path playlist = recording_dir / "live.m3u8";
    if (fs::is_regular_file(playlist, ec)) TARVO_CO_CHECK(co_await delete_file(runtime, playlist));
    files.release();

    co_await clear_preview_sessions(state.preview);
    turn.release();
    co_return co_await current_snapshot(state, false);
}

}  // namespace

}  // namespace tarvo
