/*
 * Decides whether a clip's existing exported file, which the record cannot vouch for, is taken in
 * as this version's own output. A first look on the blocking pool reads the file's identity and
 * whether the record already settles the question. If it does not, the recorded size, the FFprobe
 * length against the clip's media, and a second identity read with fingerprint must all agree.
 * Only then is the file recorded in the exports-folder table and returned. Every failed check
 * gives back `recorded` unchanged.
 */
#include "export/earlier_clip_output.hpp"

#include "database/export_folder_files.hpp"
#include "database/segments.hpp"
#include "export/export_command.hpp"
#include "export/export_job.hpp"
#include "export/media_tools.hpp"
#include "lib/app_state.hpp"
#include "model/statuses.hpp"
#include "project/media_sources.hpp"
#include "project/own_files.hpp"
#include "project/project_paths.hpp"

#include <algorithm>

// g++ 12 mistakes Asio's recycling frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarvo {

namespace fs = std::filesystem;

namespace {

// Holds the identity read at the first look, kept so it can be compared with the second read.
struct ClipFileLook {
    std::optional<StoredFileIdentity> found;
    bool told = false;  // the record already tells whether it is the clip's
};

ClipFileLook look_at_clip_file(const ExportsFolder& folder, const fs::path& file,
                               const std::optional<StoredFileIdentity>& recorded) {
    ClipFileLook look;
    look.found = file_identity(file);
    // The file is settled when the exports folder lies inside the project, when the record has a
    // fingerprint, or when may_use_export_file accepts the file as found.
    look.told = folder.in_project || (recorded && recorded->fingerprint) ||
                may_use_export_file(folder, look.found, recorded);
    return look;
}

}  // namespace

Task<Result<std::optional<StoredFileIdentity>>> take_in_earlier_clip_output(AppHandle app,
                                                                            const ActiveProject& project,
                                                                            const Clip& clip,
                                                                            std::optional<StoredFileIdentity> recorded) {
    // Only a completed, non-stale export that names a path is considered.
    if (!clip.export_path || clip.export_status != export_status::kCompleted || clip.export_stale) co_return recorded;
    const std::optional<fs::path> file = output_file_in_project(project.root_dir, *clip.export_path);
    if (!file) co_return recorded;
    // The folder, file and record are captured by value for the blocking pool.
    auto look = [folder = exports_folder(project.root_dir), file = *file, recorded] {
        return look_at_clip_file(folder, file, recorded);
    };
    const ClipFileLook seen = co_await run_blocking(app.runtime().blocking_pool(), std::move(look));
    if (seen.told || !seen.found) co_return recorded;
    // What the last version recorded of it, its size at least, still holds.
    if (recorded && recorded->size_bytes != seen.found->size_bytes) co_return recorded;

    TARVO_CO_TRY(std::vector<Segment> segments, list_segments(project.database_path));
    // Without complete segments in the clip's range there is no media length to compare against.
    const SegmentSelection selected = complete_segments_in_range(segments, clip.start_time_ms, clip.end_time_ms);
    if (selected.empty()) co_return recorded;
    std::vector<Segment> copies;
    // The longest selected segment bounds how much earlier a stream copy may start on a key frame.
    std::int64_t longest_ms = 0;
    for (const Segment* segment : selected) {
        copies.push_back(*segment);
        longest_ms = std::max(longest_ms, segment->duration_ms);
    }
    const std::int64_t media_ms = clip_media_duration_ms(clip, copies);
    Result<double> probed = co_await probe_media_duration(*app.state().tool_paths, *file);
    // A failed probe leaves the record as it was rather than failing the call.
    if (!probed.ok()) co_return recorded;
    // A stream copy starts on the key frame before the clip's start: at most a segment longer.
    const bool long_enough = judge_clip_length(*probed, media_ms).ok();
    // Allows the media length plus one longest segment plus 500 ms: for 10000 ms of media with
    // 4000 ms segments, at most 14.5 seconds.
    const bool not_longer = *probed * 1000.0 <= static_cast<double>(media_ms + longest_ms + 500);
    if (!long_enough || !not_longer) co_return recorded;

    auto read = [file = *file] { return written_file_identity(file); };
    std::optional<StoredFileIdentity> now = co_await run_blocking(app.runtime().blocking_pool(), std::move(read));
    // Changed while it was checked: not taken in.
    if (!now || !now->fingerprint || !same_file(*now, *seen.found)) co_return recorded;
    // A failure to record the file is returned as this call's error.
    TARVO_CO_CHECK(record_export_folder_file(project.database_path, file->filename().string(), *now));
    co_return now;
}

}  // namespace tarvo
