#include "project/incomplete_segments.hpp"

#include "database/master_builds.hpp"
#include "database/masters.hpp"
#include "database/segments.hpp"
#include "model/saturating.hpp"
#include "model/statuses.hpp"
#include "project/media_sources.hpp"
#include "project/own_files.hpp"
#include "project/project_paths.hpp"
#include "project/segment_length.hpp"
#include "project/segment_wholeness.hpp"

#include <algorithm>
#include <unordered_set>

namespace tarvo {

Task<Result<std::vector<Segment>>> screen_incomplete_segments_again(const ActiveProject& project,
                                                                    std::vector<Segment> rows, SharedToolPaths tools,
                                                                    std::optional<TimelineRange> within,
                                                                    std::optional<Signal> cancel) {
    // The indexer placed each segment of a run where the one before it ends; a segment that
    // no other one follows there ended its run (a reconnect, the end of the recording), and
    // its length runs to its latest stream's end.
    std::unordered_set<std::int64_t> starts;
    for (const Segment& row : rows) starts.insert(row.timeline_start_ms);
    const SegmentFileLookup files(project.root_dir);
    for (Segment& row : rows) {
        if (row.status != kSegmentIncomplete) continue;
        const std::int64_t end_ms = saturating_add(row.timeline_start_ms, row.duration_ms);
        if (within && (row.timeline_start_ms >= within->end_ms || end_ms <= within->start_ms)) continue;
        const std::optional<std::uintmax_t> size = files.regular_file_size(row.file_path);
        if (!size || !segment_size_is_whole(*size)) continue;
        // Shorter than it was when it was indexed: part of it is still lost.
        if (row.file_size_bytes > 0 && *size < static_cast<std::uintmax_t>(row.file_size_bytes)) continue;
        const SegmentEnd end = starts.contains(end_ms) ? SegmentEnd::EarliestStream : SegmentEnd::LatestStream;
        const SegmentProbe probe = co_await probe_segment(tools, project.root_dir / row.file_path, end, cancel);
        if (probe.kind != SegmentProbe::Kind::Measured) continue;
        const auto bytes = static_cast<std::int64_t>(std::min<std::uintmax_t>(*size, INT64_MAX));
        TARVO_CO_CHECK(mark_segment_complete(project.database_path, row.id, probe.duration_ms, bytes));
        row.status = std::string(kSegmentComplete);
        row.duration_ms = std::max<std::int64_t>(1, probe.duration_ms);
        row.file_size_bytes = bytes;
    }
    co_return rows;
}

Result<SegmentsSettled> settle_segments_against_disk(const ActiveProject& project) {
    TARVO_TRY(std::vector<Segment> rows, list_segments(project.database_path));
    // What the completed full recording holds is no loss while it has a file; one whose file is
    // gone from "exports" holds nothing. Its segments are taken back only while its file is
    // there and the project's own.
    FullRecordingContents full_recording;
    full_recording.segment_ids.emplace();
    FullRecordingContents takes_back = full_recording;
    TARVO_TRY(std::optional<MasterRecording> master, load_recording_master(project.database_path));
    if (master && master->status == master_status::kCompleted) {
        const std::optional<std::filesystem::path> file = output_file_in_project(project.root_dir, master->output_path);
        if (!file || file_identity(*file)) {
            TARVO_TRY(full_recording, load_full_recording_contents(project.database_path, master));
        }
        TARVO_TRY(std::optional<MasterRecording> present, own_ready_master(project, master));
        if (present) takes_back = full_recording;
    }
    const SegmentFileLookup files(project.root_dir);
    SegmentsSettled settled;
    for (const Segment& row : rows) {
        const bool complete = row.status == kSegmentComplete;
        if (!complete && row.status != kSegmentIncomplete) continue;
        const std::optional<std::uintmax_t> size = files.regular_file_size(row.file_path);
        if (complete) {
            if (size && *size >= static_cast<std::uintmax_t>(std::max<std::int64_t>(row.file_size_bytes, 0))) continue;
            if (!size && full_recording.holds(row)) continue;
            settled.lost.push_back(row);
        } else if (!size && takes_back.segment_ids && takes_back.segment_ids->contains(row.id)) {
            // Its file went with Remove sources, and its build joined it whole: it was marked
            // lost while the full recording was gone, which is back.
            settled.taken_back.push_back(row);
        }
    }
    auto ids_of = [](std::vector<Segment>& marked, std::string_view status) {
        std::vector<std::string> ids;
        ids.reserve(marked.size());
        for (Segment& row : marked) {
            ids.push_back(row.id);
            row.status = std::string(status);
        }
        return ids;
    };
    TARVO_CHECK(mark_complete_segments_incomplete(project.database_path, ids_of(settled.lost, kSegmentIncomplete)));
    TARVO_CHECK(mark_incomplete_segments_complete(project.database_path, ids_of(settled.taken_back, kSegmentComplete)));
    return settled;
}

}  // namespace tarvo
