// A second look at segments marked "incomplete". A row is marked so on the evidence of its
// file, but a file can be whole again later (restored from a copy, say), so the media jobs
// look again before they leave such a segment out: one whose file is whole now becomes
// "complete" with the length measured from its packets, as the indexer would have given it.
#pragma once

#include "model/records.hpp"
#include "project/active_project.hpp"
#include "runtime/runtime.hpp"
#include "runtime/signal.hpp"
#include "tools/tool_paths.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace tarvo {

// A stretch of the timeline, [start_ms, end_ms).
struct TimelineRange {
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;
};

// Measures again every "incomplete" row of `rows` (the project's segments in timeline order)
// that overlaps `within` (every one without it) and whose file is there with whole packets;
// each one FFprobe measures is stored as "complete" with that length and its file's size.
// Returns `rows` with those rows changed. A file that is gone or still not whole keeps its
// row as it is. FFprobe ends when `cancel` fires. A file FFprobe found damaged is remembered in
// the project's database and not looked at again, in this run of the program or a later one,
// until its size, modification time or inode changes; the looks run a few at a time, and none
// starts after `budget` (the rows not looked at stay as they are).
Task<Result<std::vector<Segment>>> screen_incomplete_segments_again(
    const ActiveProject& project, std::vector<Segment> rows, SharedToolPaths tools,
    std::optional<TimelineRange> within = {}, std::optional<Signal> cancel = {},
    std::optional<std::chrono::milliseconds> budget = {});

// The other way round, when a project is opened: a "complete" row whose file is gone or
// shorter than the size it was indexed with lost its media after it was indexed (a power cut
// took back what had not reached the disk, say). Such a row is marked "incomplete", so that
// it shows as the gap it is and nothing serves or cuts from it as whole; the look above takes
// it back once its file is whole again. A file that is gone because the completed full
// recording holds its media (the sources were removed) is no loss while that full recording
// has a file; once its file is gone from "exports", its segments are lost too, and they are
// taken back ("complete" again) when it is there again as the project's own (own_ready_master).
struct SegmentsSettled {
    std::vector<Segment> lost;        // now "incomplete"
    std::vector<Segment> taken_back;  // now "complete" again
};
Result<SegmentsSettled> settle_segments_against_disk(const ActiveProject& project);

}  // namespace tarvo
