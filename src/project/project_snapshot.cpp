#include "project/project_snapshot.hpp"

#include "database/connection.hpp"
#include "database/database.hpp"
#include "database/master_builds.hpp"
#include "lib/app_state.hpp"
#include "model/gap_warning.hpp"
#include "model/saturating.hpp"
#include "model/statuses.hpp"
#include "model/unicode.hpp"
#include "preview/preview_server.hpp"
#include "project/busy_database_waits.hpp"
#include "project/full_recording_lack.hpp"
#include "project/media_sources.hpp"
#include "project/missing_recording_folder.hpp"
#include "project/own_files.hpp"
#include "project/project_paths.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/few_at_a_time.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

namespace tarvo {

namespace fs = std::filesystem;

namespace {

// Only files that really lie in the recording folder count: a link out of it is not media of
// this project, and its target adds nothing to the disk usage.
bool has_project_media(const std::vector<Segment>& segments, const SegmentFileLookup& files) {
    for (const Segment& segment : segments) {
        if (files.regular_file_size(segment.file_path)) return true;
    }
    return false;
}

std::int64_t segments_disk_usage(const std::vector<Segment>& segments, const SegmentFileLookup& files) {
    std::int64_t total = 0;
    for (const Segment& segment : segments) {
        // Saturates like the other sums: several rows may name one huge sparse file.
        if (auto size = files.regular_file_size(segment.file_path)) {
            const auto bytes = static_cast<std::int64_t>(
                std::min<std::uintmax_t>(*size, static_cast<std::uintmax_t>(std::numeric_limits<std::int64_t>::max())));
            total = saturating_add(total, bytes);
        }
    }
    return total;
}

// What one pass over the segment files finds.
struct SegmentFilesFound {
    std::vector<bool> on_disk;  // one entry per segment
    bool any = false;
    std::int64_t disk_usage = 0;
};

// A few files at a time: on a far share each look is a round trip, and the snapshot that
// answers Stop waits for every segment's.
SegmentFilesFound look_up_segment_files(const std::vector<Segment>& segments, const SegmentFileLookup& files) {
    std::vector<std::optional<std::uintmax_t>> sizes(segments.size());
    look_few_at_a_time(segments.size(), [&](std::size_t i) { sizes[i] = files.regular_file_size(segments[i].file_path); });
    SegmentFilesFound found;
    found.on_disk.resize(segments.size());
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const std::optional<std::uintmax_t>& size = sizes[i];
        if (!size) continue;
        found.on_disk[i] = true;
        found.any = true;
        // Saturates like the other sums: several rows may name one huge sparse file.
        const auto bytes = static_cast<std::int64_t>(
            std::min<std::uintmax_t>(*size, static_cast<std::uintmax_t>(std::numeric_limits<std::int64_t>::max())));
        found.disk_usage = saturating_add(found.disk_usage, bytes);
    }
    return found;
}

bool full_recording_file_there(const fs::path& root_dir, const MasterRecording& master) {
    const std::optional<fs::path> file = output_file_in_project(root_dir, master.output_path);
    return file && file_identity(*file).has_value();
}

// A full recording whose file is gone from "exports" (deleted, or on a disk not there now), or
// is not the file its build made there, is not "completed" for the user: it is told as a failed one,
// saying what was looked at and what can be done, and the row stays as it is for the day the
// file is back.
void tell_full_recording_missing(const fs::path& root_dir, bool sources_available, MasterRecording& master) {
    // A stored path outside any "exports" names no file of this project: nothing is told of it.
    const std::optional<fs::path> file = output_file_in_project(root_dir, master.output_path);
    if (!file) return;
    const std::string shown = utf8_lossy(file->native());
    std::string what;
    if (file_identity(*file)) {
        what = fmt::format("The file \"{}\" is not the full recording its build made: its size, modification time and "
                           "content differ from what the build recorded",
                           shown);
    } else {
        what = fmt::format("The full recording \"{}\" is no longer in the exports folder", shown);
    }
    const std::string_view todo =
        sources_available ? "Put the file back and open the project again, or create the full recording again"
                          : "The source segments were removed, so it cannot be created again: put the file back, then "
                            "open the project again";
    master.status = std::string(master_status::kFailed);
    master.progress = 0.0;
    master.error = fmt::format("{}. {}.", what, todo);
}

struct SnapshotRows {
    std::vector<Segment> segments;
    std::vector<TimelineGap> gaps;
    std::vector<Marker> markers;
    std::vector<Clip> clips;
    std::optional<MasterRecording> master;
    FullRecordingContents contents;
};

// Within the caller's ReadsTogether.
Result<SnapshotRows> read_snapshot_rows(const fs::path& db) {
    SnapshotRows rows;
    TARVO_TRY(rows.segments, list_segments(db));
    TARVO_TRY(rows.gaps, list_timeline_gaps(db));
    TARVO_TRY(rows.markers, list_markers(db));
    TARVO_TRY(rows.clips, list_clips(db));
    TARVO_TRY(rows.master, load_recording_master(db));
    TARVO_TRY(rows.contents, load_full_recording_contents(db, rows.master));
    return rows;
}

// What a snapshot reads from the database and the project folder.
struct SnapshotReads {
    SnapshotRows rows;
    // The full recording's row, told as failed where its file is not the project's own.
    std::optional<MasterRecording> master;
    // Set when the full recording is what the player plays: no segment file is left.
    std::optional<MasterRecording> playable_master;
    SegmentFilesFound found;
    // Told after the preview's registration, whose failure comes first.
    Result<Project> project_row = AppError::project_not_open();
};

// The turn of a project's snapshots at its folder. On a stalled share the snapshot whose turn it
// is waits on the blocking pool and the others wait for their turn without a thread: a window
// that asks again and again never takes every thread of the pool.
std::shared_ptr<AsyncMutex> snapshot_turn(const fs::path& database, Executor ex) {
    static std::mutex mutex;
    static auto* turns = new std::map<fs::path, std::weak_ptr<AsyncMutex>>;  // never destroyed
    std::lock_guard lock(mutex);
    std::erase_if(*turns, [](const auto& entry) { return entry.second.expired(); });
    std::weak_ptr<AsyncMutex>& turn = (*turns)[database];
    if (std::shared_ptr<AsyncMutex> shared = turn.lock()) return shared;
    auto made = std::make_shared<AsyncMutex>(std::move(ex));
    turn = made;
    return made;
}

// One try of the snapshot's reads, on the blocking pool. A busy database refuses it whole.
Result<SnapshotReads> read_for_snapshot(const ActiveProject& project) {
    const fs::path& db = project.database_path;
    SnapshotReads reads;
    {
        const ReadsTogether together(db);
        TARVO_TRY(reads.rows, read_snapshot_rows(db));
        reads.project_row = load_project(db);
        if (!reads.project_row.ok() && is_busy_database(reads.project_row.error())) return reads.project_row.error();
    }
    reads.master = std::move(reads.rows.master);
    // Every file is looked up once per answer, relative to the folder opened once for all of
    // them: what it finds serves the disk usage, whether media is left and the clips' counts.
    {
        const SegmentFileLookup files(project.root_dir);
        reads.found = look_up_segment_files(reads.rows.segments, files);
    }
    const bool media_available = reads.found.any;
    // The full recording is offered for playback only when its file is the project's own: its
    // path comes from project.db, which the user may have been handed by anyone, and "exports"
    // may lead to another disk. A project folder that was moved or copied plays its own file.
    std::optional<MasterRecording>& master = reads.master;
    if (master && master->status == master_status::kCompleted) {
        if (!media_available) {
            // Where its device, inode or time changed (a disk plugged in again while the project
            // is open), telling it reads the file.
            TARVO_TRY(reads.playable_master, own_ready_master(project, master));
            if (!reads.playable_master) tell_full_recording_missing(project.root_dir, media_available, *master);
        } else if (!full_recording_file_there(project.root_dir, *master)) {
            // While the segments serve, only whether the file is there at all is looked at.
            tell_full_recording_missing(project.root_dir, media_available, *master);
        }
    }
    return reads;
}

}  // namespace

bool has_project_media(const std::vector<Segment>& segments, const fs::path& root_dir) {
    if (segments.empty()) return false;
    return has_project_media(segments, SegmentFileLookup(root_dir));
}

std::int64_t segments_elapsed_ms(const std::vector<Segment>& segments) {
    if (segments.empty()) return 0;
    std::int64_t elapsed = saturating_add(segments.front().timeline_start_ms, segments.front().duration_ms);
    for (const Segment& segment : segments) {
        elapsed = std::max(elapsed, saturating_add(segment.timeline_start_ms, segment.duration_ms));
    }
    return elapsed;
}

std::int64_t segments_disk_usage(const std::vector<Segment>& segments, const fs::path& root_dir) {
    if (segments.empty()) return 0;
    return segments_disk_usage(segments, SegmentFileLookup(root_dir));
}

Task<Result<ProjectSnapshot>> build_project_snapshot(const ActiveProject& project, const PreviewServer& preview,
                                                     bool recovered_interrupted_recording) {
    // The rows, the looks at the files and the project's row, in one job of the blocking pool (a
    // far or stalled share waits there, not on a runtime thread). Another program's lock is
    // waited for only briefly: the answer comes within seconds, with the rows or with the busy
    // error.
    std::function<Result<SnapshotReads>()> read = [&project] { return read_for_snapshot(project); };
    const Executor ex = co_await asio::this_coro::executor;
    const std::shared_ptr<AsyncMutex> turn = snapshot_turn(project.database_path, ex);
    AsyncMutex::Guard my_turn = co_await turn->lock();
    Result<SnapshotReads> reads = co_await read_while_busy(preview.registry.blocking_pool(), std::move(read));
    my_turn.release();
    TARVO_CO_TRY(SnapshotReads done, std::move(reads));
    std::vector<Segment> segments = std::move(done.rows.segments);
    std::vector<TimelineGap> gaps = std::move(done.rows.gaps);
    std::vector<Marker> markers = std::move(done.rows.markers);
    std::vector<Clip> clips = std::move(done.rows.clips);
    std::optional<MasterRecording> master = std::move(done.master);
    FullRecordingContents contents = std::move(done.rows.contents);
    std::optional<MasterRecording> playable_master = std::move(done.playable_master);
    const SegmentFilesFound& found = done.found;

    const std::int64_t elapsed_ms = segments_elapsed_ms(segments);
    const bool media_available = found.any;
    const std::int64_t disk_usage = found.disk_usage;

    const FullRecordingLack lack(segments, contents, std::move(done.found.on_disk));
    // Clips are many and incomplete rows few: each clip looks at those only.
    std::vector<Segment> incomplete;
    for (const Segment& segment : segments) {
        if (segment.status == kSegmentIncomplete) incomplete.push_back(segment);
    }
    for (Clip& clip : clips) {
        clip.gap_warning = with_lacking_segments_warning(
            with_incomplete_segments_warning(clip_gap_warning(gaps, clip.start_time_ms, clip.end_time_ms), incomplete,
                                             clip.start_time_ms, clip.end_time_ms),
            lack.segments_lacking(clip.start_time_ms, clip.end_time_ms));
    }
    // The segments the full recording holds, in timeline order, for the player's mapping.
    std::optional<std::vector<std::string>> held_ids;
    if (contents.segment_ids) {
        held_ids.emplace();
        for (const Segment& segment : segments) {
            if (contents.holds(segment)) held_ids->push_back(segment.id);
        }
    }

    // The live playlist wins while any segment file is left; the full recording only once
    // none is; with neither, the recording folder is still what the player is pointed at.
    std::string preview_kind;
    Result<std::string> preview_url = std::string();
    if (playable_master) {
        preview_kind = "master";
        preview_url = co_await register_master_preview(preview, fs::path(playable_master->output_path));
    } else {
        preview_kind = "hls";
        preview_url = co_await register_hls_preview(preview, recording_folder(project.root_dir));
    }
    if (!preview_url.ok()) {
        if (!playable_master) {
            auto look = [&project] {
                return missing_recording_folder(project.root_dir, "the project could not be shown");
            };
            std::optional<AppError> missing = co_await run_blocking(preview.registry.blocking_pool(), std::move(look));
            if (missing) co_return *missing;
        }
        co_return std::move(preview_url).error();
    }

    TARVO_CO_TRY(Project row, std::move(done.project_row));

    ProjectSnapshot snapshot;
    snapshot.project = std::move(row);
    snapshot.segments = std::move(segments);
    snapshot.gaps = std::move(gaps);
    snapshot.markers = std::move(markers);
    snapshot.clips = std::move(clips);
    snapshot.elapsed_ms = elapsed_ms;
    snapshot.disk_usage_bytes = disk_usage;
    snapshot.preview_url = std::move(preview_url).value();
    snapshot.preview_kind = std::move(preview_kind);
    snapshot.master_recording = std::move(master);
    snapshot.full_recording_segment_ids = std::move(held_ids);
    snapshot.source_segments_available = media_available;
    snapshot.recovered_interrupted_recording = recovered_interrupted_recording;
    // Moved out: a day's rows are tens of thousands of strings.
    co_return std::move(snapshot);
}

namespace {

// Jobs that ended while the disk could not take their ending: the rows still say they run.
void show_unsaved_endings(const UnsavedEndings& endings, const fs::path& database, ProjectSnapshot& snapshot) {
    for (Clip& clip : snapshot.clips) {
        if (clip.export_status != export_status::kQueued && clip.export_status != export_status::kExporting) continue;
        if (std::optional<UnsavedEndings::Ending> ended = endings.kept_export_of_clip(database, clip.id)) {
            clip.export_status = std::move(ended->status);
        }
    }
    if (std::optional<MasterRecording>& master = snapshot.master_recording) {
        if (std::optional<UnsavedEndings::Ending> ended =
                endings.kept(database, UnsavedEndings::Subject::FullRecording, master->id)) {
            master->status = std::move(ended->status);
            master->error = std::move(ended->message);
            master->progress = master->status == master_status::kCompleted ? 1.0 : 0.0;
        }
    }
}

}  // namespace

Task<Result<ProjectSnapshot>> current_snapshot(AppState& state, bool recovered_interrupted_recording) {
    TARVO_CO_TRY(ActiveProject project, co_await active_project(state));
    TARVO_CO_TRY(ProjectSnapshot snapshot,
                 co_await build_project_snapshot(project, state.preview, recovered_interrupted_recording));
    show_unsaved_endings(*state.unsaved_endings, project.database_path, snapshot);
    // A recording whose disk failed it may have ended without being able to write its final
    // status: the row's "recording" is no longer true once nothing records the project.
    const std::string& stored = snapshot.project.status;
    if (stored == recording_status::kRecording || stored == recording_status::kStarting ||
        stored == recording_status::kReconnecting) {
        std::optional<UnsavedEndings::Ending> ended =
            state.unsaved_endings->kept(project.database_path, UnsavedEndings::Subject::ProjectStatus);
        if (ended) {
            const bool recording = co_await is_recording_project(state.recording, snapshot.project.id);
            if (!recording) snapshot.project.status = std::move(ended->status);
        }
    }
    co_return std::move(snapshot);
}

}  // namespace tarvo
