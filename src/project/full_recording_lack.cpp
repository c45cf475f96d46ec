/*
 * Counts, for one clip at a time, the complete segments the full recording lacks when it serves
 * that clip. Both constructors record whether the rows are sorted by start and the longest
 * segment, so each count scans only the rows that can reach the range. File presence is looked up
 * lazily, at most once per segment.
 */
#include "project/full_recording_lack.hpp"

#include "database/master_builds.hpp"
#include "database/masters.hpp"
#include "model/saturating.hpp"
#include "model/statuses.hpp"

#include <algorithm>
#include <limits>

namespace tarvo {

Result<FullRecordingContents> project_full_recording_contents(const std::filesystem::path& database_path) {
    // The row may be absent; the contents are built from whatever the row gives.
    TARVO_TRY(std::optional<MasterRecording> row, load_recording_master(database_path));
    return load_full_recording_contents(database_path, row);
}

// Every entry starts at -1, so on_disk looks each file up on first need.
FullRecordingLack::FullRecordingLack(const std::vector<Segment>& segments, const FullRecordingContents& contents,
                                     const SegmentFileLookup& files)
    : segments_(segments), contents_(contents), files_(&files), on_disk_(segments.size(), -1) {
    note_order();
}

FullRecordingLack::FullRecordingLack(const std::vector<Segment>& segments, const FullRecordingContents& contents,
                                     std::vector<bool> on_disk)
    : segments_(segments), contents_(contents), files_(nullptr), on_disk_(segments.size(), 0) {
    // Entries missing from `on_disk` stay 0, meaning not on disk; surplus entries are ignored.
    for (std::size_t i = 0; i < on_disk.size() && i < on_disk_.size(); ++i) on_disk_[i] = on_disk[i] ? 1 : 0;
    note_order();
}

void FullRecordingLack::note_order() {
    for (std::size_t i = 0; i < segments_.size(); ++i) {
        // One start below its predecessor turns halving off for every later count.
        if (i > 0 && segments_[i].timeline_start_ms < segments_[i - 1].timeline_start_ms) in_timeline_order_ = false;
        longest_ms_ = std::max(longest_ms_, segments_[i].duration_ms);
    }
}

bool FullRecordingLack::on_disk(std::size_t index) const {
    // Cached: a file of any size counts as present, and the second constructor never leaves -1, so
    // `files_` is only used when set.
    if (on_disk_[index] < 0) on_disk_[index] = files_->regular_file_size(segments_[index].file_path) ? 1 : 0;
    return on_disk_[index] == 1;
}

std::int64_t FullRecordingLack::segments_lacking(std::int64_t start_ms, std::int64_t end_ms) const {
    if (!contents_.segment_ids) return 0;
    std::int64_t lacking = 0;
    bool served_by_full_recording = false;
    // Rows in timeline order (list_segments) are looked at from the first that may reach the range
    // to the first that starts after it: a clip costs what it covers, not the project's length.
    std::size_t first = 0;
    std::size_t last = segments_.size();
    if (in_timeline_order_) {
        // No segment is longer than the longest: one starting before `from` ends before the range.
        const std::int64_t from = start_ms < std::numeric_limits<std::int64_t>::min() + longest_ms_
                                      ? std::numeric_limits<std::int64_t>::min()
                                      : start_ms - longest_ms_;
        first = static_cast<std::size_t>(
            std::partition_point(segments_.begin(), segments_.end(),
                                 [from](const Segment& segment) { return segment.timeline_start_ms < from; }) -
            segments_.begin());
        last = static_cast<std::size_t>(
            std::partition_point(segments_.begin() + static_cast<std::ptrdiff_t>(first), segments_.end(),
                                 [end_ms](const Segment& segment) { return segment.timeline_start_ms < end_ms; }) -
            segments_.begin());
    }
    for (std::size_t i = first; i < last; ++i) {
        const Segment& segment = segments_[i];
        if (segment.status != kSegmentComplete) continue;
        // Half-open overlap; the saturating add keeps a huge start plus length from overflowing.
        if (segment.timeline_start_ms >= end_ms || saturating_add(segment.timeline_start_ms, segment.duration_ms) <= start_ms) {
            continue;
        }
        if (!contents_.holds(segment)) ++lacking;
        // Short-circuits, so files stop being looked up once one is found missing.
        if (!served_by_full_recording && !on_disk(i)) served_by_full_recording = true;
    }
    // Lack is counted throughout but reported only if some file was missing.
    return served_by_full_recording ? lacking : 0;
}

}  // namespace tarvo
