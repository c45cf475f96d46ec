#include "master/full_recording_builds.hpp"

#include "database/masters.hpp"
#include "database/segments.hpp"
#include "master/build_sources.hpp"
#include "master/master_probe.hpp"
#include "model/clock.hpp"
#include "model/statuses.hpp"
#include "logs_and_paths/paths.hpp"
#include "project/own_files.hpp"
#include "project/project_paths.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

// g++ 12 mistakes Asio's recycling frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarvo {

namespace fs = std::filesystem;

namespace {

// What the build's file must last: the sum of its sources, less the margin a join of that
// many segments may come up short. Without a list of its sources the project's shortest
// segment sets the margin, which is never wider than the build's own.
Result<SourceCoverage> coverage_of_build(const fs::path& database, const FullRecordingBuild& build) {
    TARVO_TRY(std::vector<Segment> segments, list_segments(database));
    std::map<std::string, std::int64_t> durations;
    for (const Segment& segment : segments) durations.emplace(segment.id, segment.duration_ms);
    std::int64_t shortest = 0;
    bool any = false;
    auto consider = [&](std::int64_t duration) {
        shortest = any ? std::min(shortest, duration) : duration;
        any = true;
    };
    if (build.sources_listed) {
        TARVO_TRY(std::vector<BuildSource> sources, list_build_sources(database, build.id));
        for (const BuildSource& source : sources) {
            if (auto found = durations.find(source.segment_id); found != durations.end()) consider(found->second);
        }
    } else {
        for (const Segment& segment : segments) consider(segment.duration_ms);
    }
    return SourceCoverage{build.source_duration_ms, coverage_margin_ms(build.source_segment_count, shortest)};
}

}  // namespace

bool build_file_unchanged(const fs::path& root_dir, const FullRecordingBuild& build) {
    if (!build.file) return false;
    const std::optional<fs::path> file = output_file_in_project(root_dir, build.output_path);
    return file && is_own_export_file_at(exports_folder(root_dir), *file, file_identity(*file), build.file);
}

namespace {

// The build record an earlier version's completed row stands for: what the row says, with no
// list of its sources.
FullRecordingBuild build_record_of_completed_row(const MasterRecording& row) {
    FullRecordingBuild build;
    build.id = row.id;
    build.project_id = row.project_id;
    build.output_path = row.output_path;
    build.status = std::string(build_status::kCompleted);
    build.encoding_path = row.encoding_path;
    build.source_duration_ms = row.source_duration_ms;
    build.source_segment_count = row.source_segment_count;
    build.sources_listed = false;
    build.created_at_utc = row.created_at_utc;
    build.completed_at_utc = row.completed_at_utc;
    return build;
}

// "{project} — Full Recording.mp4" or a numbered form of it, as builds name their files.
bool is_full_recording_name(std::string_view project_name, std::string_view name) {
    const std::string stem = fs::path(full_recording_file_name(project_name)).stem().string();
    if (!name.starts_with(stem) || !name.ends_with(".mp4")) return false;
    std::string_view rest = name.substr(stem.size(), name.size() - stem.size() - 4);
    if (rest.empty()) return true;
    if (!rest.starts_with(" (") || !rest.ends_with(")") || rest.size() < 4) return false;
    rest = rest.substr(2, rest.size() - 3);
    return std::ranges::all_of(rest, [](char c) { return c >= '0' && c <= '9'; }) && rest.front() != '0';
}

// What the opening found of the full recording's file: the file, what lies there and what the
// database says of it.
struct FullRecordingFileLook {
    fs::path file;
    std::optional<StoredFileIdentity> found;
    // Set when what is there is the recorded file; with its fingerprint when it was read.
    std::optional<StoredFileIdentity> recognised;
};

FullRecordingFileLook look_at_full_recording_file(const fs::path& root_dir, const fs::path& file,
                                                  const std::optional<StoredFileIdentity>& recorded) {
    FullRecordingFileLook look;
    look.file = file;
    look.found = file_identity(file);
    if (!look.found || !recorded) return look;
    if (is_own_export_file(exports_folder(root_dir), look.found, recorded)) {
        if (recorded->fingerprint && is_keyed_fingerprint(*recorded->fingerprint)) {
            // Its device and inode may differ in a project folder that was moved.
            const StoredFileIdentity now = recognised_identity(*look.found, *recorded);
            if (now != *recorded) look.recognised = now;
        } else {
            // No fingerprint, or the previous version's unkeyed one: the file, known by its
            // facts, gets one keyed with the user's key.
            look.recognised = written_file_identity(file);
            if (look.recognised && !look.recognised->fingerprint) look.recognised.reset();
        }
        return look;
    }
    // Recorded anew only when its fingerprint is the user's own: a forged one would otherwise
    // become a record of the user's file by its device and inode.
    if (recognised_by_content(file, look.found, recorded)) {
        look.recognised = recognised_identity(*look.found, *recorded);
    }
    return look;
}

}  // namespace

Task<Result<bool>> recognise_full_recording_file(const ActiveProject& project, const ToolPaths& tools,
                                                 asio::thread_pool& blocking_pool) {
    const fs::path& database = project.database_path;
    TARVO_CO_TRY(std::optional<MasterRecording> row, load_recording_master(database));
    if (!row || row->status != master_status::kCompleted) co_return false;
    const std::optional<fs::path> file = output_file_in_project(project.root_dir, row->output_path);
    if (!file) co_return false;
    TARVO_CO_TRY(std::optional<FullRecordingBuild> build, load_build(database, row->id));
    if (build && build->status != build_status::kCompleted) co_return false;
    const std::optional<StoredFileIdentity> recorded = build ? build->file : std::nullopt;

    auto look = [root = project.root_dir, file = *file, recorded] {
        return look_at_full_recording_file(root, file, recorded);
    };
    FullRecordingFileLook seen = co_await run_blocking(blocking_pool, std::move(look));
    if (!seen.found) co_return false;
    if (seen.recognised) {
        TARVO_CO_CHECK(record_build_file(database, row->id, *seen.recognised));
        co_return true;
    }
    // A keyed fingerprint that does not match: not its file. An unkeyed one counts as none.
    if (recorded && recorded->fingerprint && is_keyed_fingerprint(*recorded->fingerprint)) co_return false;

    // Made by a version that recorded no fingerprint, and its cheap facts no longer tell: the
    // file is what the record says when it bears a name a build gives, is of the recorded size
    // and is as long as its sources.
    if (!is_full_recording_name(project.project.name, seen.file.filename().string())) co_return false;
    FullRecordingBuild earlier;
    if (build) {
        if (!recorded || recorded->size_bytes != seen.found->size_bytes) co_return false;
        earlier = *build;
    } else {
        // A row without any build record: its file was written no later than the row says it
        // completed (both texts are UTC in the program's one format).
        if (!row->completed_at_utc) co_return false;
        const std::string written = format_rfc3339(UtcTime(std::chrono::nanoseconds(seen.found->modified_ns)));
        if (written > *row->completed_at_utc) co_return false;
        earlier = build_record_of_completed_row(*row);
    }
    TARVO_CO_TRY(SourceCoverage coverage, coverage_of_build(database, earlier));
    Status valid = co_await validate_master_file(seen.file, tools, coverage);
    if (!valid.ok()) co_return false;
    auto read = [file = seen.file] { return written_file_identity(file); };
    std::optional<StoredFileIdentity> now = co_await run_blocking(blocking_pool, std::move(read));
    // Changed while it was checked: left for the next opening.
    if (!now || !now->fingerprint || !same_file(*now, *seen.found)) co_return false;
    if (build) {
        TARVO_CO_CHECK(record_build_file(database, row->id, *now));
    } else {
        earlier.file = std::move(now);
        TARVO_CO_CHECK(record_earlier_build(database, earlier));
    }
    co_return true;
}

Result<std::optional<FullRecordingBuild>> last_completed_build(const ActiveProject& project,
                                                               const std::optional<MasterRecording>& row) {
    const fs::path& database = project.database_path;
    TARVO_TRY(std::optional<FullRecordingBuild> completed, load_completed_build(database));
    if (completed) return completed;
    if (!row || row->status != master_status::kCompleted || !row->completed_at_utc) return std::optional<FullRecordingBuild>();
    TARVO_TRY(std::optional<FullRecordingBuild> recorded, load_build(database, row->id));
    if (recorded) return std::optional<FullRecordingBuild>();  // this program's own build, not completed

    // Nothing recorded which file that version wrote: only a regular file of the project's own
    // "exports" is taken in, never one in a folder that leads elsewhere, where the name may be
    // anybody's file.
    if (!exports_folder(project.root_dir).in_project) return std::optional<FullRecordingBuild>();
    const std::optional<fs::path> file = output_file_in_project(project.root_dir, row->output_path);
    const std::optional<StoredFileIdentity> identity = file ? file_identity(*file) : std::nullopt;
    if (!identity) return std::optional<FullRecordingBuild>();
    // Both texts are UTC in the program's one format, so comparing them compares the instants.
    const std::string written = format_rfc3339(UtcTime(std::chrono::nanoseconds(identity->modified_ns)));
    if (written > *row->completed_at_utc) return std::optional<FullRecordingBuild>();

    FullRecordingBuild earlier = build_record_of_completed_row(*row);
    earlier.file = identity;
    TARVO_CHECK(record_earlier_build(database, earlier));
    return std::optional<FullRecordingBuild>(std::move(earlier));
}

namespace {

// The last completed build the row may go back to: only a build that ended without completing
// gives the row back (a queued or running one still owns it), and only to a file still there
// as its build left it.
Result<std::optional<FullRecordingBuild>> build_to_return_to(const ActiveProject& project) {
    const fs::path& database = project.database_path;
    TARVO_TRY(std::optional<MasterRecording> row, load_recording_master(database));
    if (!row || (row->status != master_status::kFailed && row->status != master_status::kCanceled)) {
        return std::optional<FullRecordingBuild>();
    }
    TARVO_TRY(std::optional<FullRecordingBuild> completed, load_completed_build(database));
    if (!completed || completed->id == row->id || !build_file_unchanged(project.root_dir, *completed)) {
        return std::optional<FullRecordingBuild>();
    }
    return completed;
}

}  // namespace

Result<bool> return_to_unchanged_completed_build(const ActiveProject& project) {
    TARVO_TRY(std::optional<FullRecordingBuild> completed, build_to_return_to(project));
    if (!completed) return false;
    TARVO_CHECK(return_row_to_build(project.database_path, *completed));
    return true;
}

Task<Result<bool>> return_to_completed_build(const ActiveProject& project, const ToolPaths& tools) {
    const fs::path& database = project.database_path;
    TARVO_CO_TRY(std::optional<FullRecordingBuild> completed, build_to_return_to(project));
    if (!completed) co_return false;
    TARVO_CO_TRY(SourceCoverage coverage, coverage_of_build(database, *completed));
    const fs::path file = *output_file_in_project(project.root_dir, completed->output_path);
    Status valid = co_await validate_master_file(file, tools, coverage);
    if (!valid.ok()) co_return false;
    TARVO_CO_CHECK(return_row_to_build(database, *completed));
    co_return true;
}

Task<Result<PlacedBuildSettled>> settle_placed_build(const ActiveProject& project, const ToolPaths& tools) {
    const fs::path& database = project.database_path;
    TARVO_CO_TRY(std::optional<FullRecordingBuild> placed, load_placed_build(database));
    if (!placed) co_return PlacedBuildSettled::None;
    if (!build_file_unchanged(project.root_dir, *placed)) {
        TARVO_CO_CHECK(drop_unfinished_build(database, placed->id));
        co_return PlacedBuildSettled::NotThere;
    }
    TARVO_CO_TRY(SourceCoverage coverage, coverage_of_build(database, *placed));
    const fs::path file = *output_file_in_project(project.root_dir, placed->output_path);
    const MasterFileRecheck check = co_await recheck_master_file(file, tools, coverage);
    if (check.outcome == MasterFileRecheck::Outcome::Failed) {
        TARVO_CO_CHECK(record_settled_build(database, *placed, false, check.error->display()));
        co_return PlacedBuildSettled::Failed;
    }
    // Its note of what it leaves out went with the job that was cut off; the rows still tell it.
    TARVO_CO_TRY(std::vector<Segment> rows, list_segments(database));
    std::vector<std::string> left_out;
    for (const Segment& segment : rows) {
        if (segment.status == kSegmentIncomplete) left_out.push_back(segment.file_path);
    }
    TARVO_CO_CHECK(record_settled_build(database, *placed, true, left_out_note(left_out)));
    co_return PlacedBuildSettled::Completed;
}

}  // namespace tarvo
