#include "project/incomplete_segments.hpp"

#include "database/master_builds.hpp"
#include "database/masters.hpp"
#include "database/segments.hpp"
#include "model/saturating.hpp"
#include "model/statuses.hpp"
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

Result<std::vector<Segment>> mark_segments_lost_from_disk(const ActiveProject& project) {
    TARVO_TRY(std::vector<Segment> rows, list_segments(project.database_path));
    std::optional<FullRecordingContents> full_recording;
    const SegmentFileLookup files(project.root_dir);
    std::vector<Segment> lost;
    for (const Segment& row : rows) {
        if (row.status != kSegmentComplete) continue;
        const std::optional<std::uintmax_t> size = files.regular_file_size(row.file_path);
        if (size && *size >= static_cast<std::uintmax_t>(std::max<std::int64_t>(row.file_size_bytes, 0))) continue;
        if (!size) {
            if (!full_recording) {
                TARVO_TRY(std::optional<MasterRecording> master, load_recording_master(project.database_path));
                if (master && master->status == master_status::kCompleted) {
                    TARVO_TRY(FullRecordingContents contents, load_full_recording_contents(project.database_path, master));
                    full_recording = std::move(contents);
                } else {
                    // Holds nothing: no segment's loss is made good by it.
                    full_recording.emplace();
                    full_recording->segment_ids.emplace();
                }
            }
            if (full_recording->holds(row)) continue;
        }
        lost.push_back(row);
    }
    std::vector<std::string> ids;
    ids.reserve(lost.size());
    for (Segment& row : lost) {
        ids.push_back(row.id);
        row.status = std::string(kSegmentIncomplete);
    }
    TARVO_CHECK(mark_complete_segments_incomplete(project.database_path, ids));
    return lost;
}

}  // namespace tarvo
