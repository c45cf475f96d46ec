// Indexing the segments that the FFmpeg segmenter finishes: every segment that the live
// playlist lists and that exists on disk becomes a row of `segments`, placed on the
// project's timeline and measured with FFprobe, and the front end hears of it
// ("segment-completed", then a fresh recording state). A crash loses at most what was not
// yet indexed, so a pass runs every 750 ms while a recording lasts.
#pragma once

#include "lib/app_handle.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/signal.hpp"
#include "model/records.hpp"
#include "project/active_project.hpp"
#include "recording/reconnect_status.hpp"
#include "tools/tool_paths.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvo {

inline constexpr std::chrono::milliseconds kSegmentIndexingPeriod{750};

// A finished playlist entry that no row names yet, measured: its length from FFprobe's
// packet times (see segment_length.hpp; the playlist's duration when that fails; at least
// 1 ms) and its size on disk. Not yet placed on the timeline.
struct NewSegment {
    std::string name;       // the playlist entry's file name
    std::string file_path;  // "recording/" + name, as the row stores it
    std::int64_t duration_ms = 0;
    std::int64_t file_size_bytes = 0;
    // False for a file that is not whole (see judge_segment): its row is "incomplete".
    bool whole = true;
    // For the last segment of a run that holds pictures only: the length of the segment
    // before it, already placed, measured to the end of its pictures (where this one starts).
    struct PreviousLength {
        std::string file_path;
        std::int64_t duration_ms = 0;
    };
    std::optional<PreviousLength> previous_length;
};

struct MeasuredSegments {
    std::vector<NewSegment> segments;
    // What ended the look: the segments found before it are still placed.
    std::optional<AppError> error;
};

// The first half of a pass, which takes no lock: reads the playlist and the known rows and
// measures every new entry whose file exists (FFprobe, up to its time limit per entry).
Task<MeasuredSegments> measure_new_segments(const ActiveProject& project, SharedToolPaths tools);

struct PlacedSegments {
    std::vector<Segment> rows;  // inserted, in order
    std::optional<AppError> error;
};

// The second half: reads where the timeline ends now and inserts the measured segments that
// are still unknown one after the other from there, each announced ("segment-completed", then
// a fresh recording state) right after its row when `announce_to` is given; the first failure
// ends it. Quick (database work and events only), so it is what runs under the lock of
// whoever else writes the timeline's end. With `reconnect`, the status that follows each
// segment is the one it chooses (still "reconnecting" while the stream is down).
PlacedSegments place_segments(const ActiveProject& project, const std::string& session_id,
                              const std::vector<NewSegment>& found, const AppHandle* announce_to,
                              ReconnectStatus* reconnect = nullptr);

// One pass: indexes every new playlist entry whose file exists. Succeeds with nothing done
// while the playlist does not exist yet. Rows inserted before a failure stay. With
// `timeline_writes`, the lock is held only while the measured segments are placed, never
// while FFprobe runs. `reconnect`, when given, chooses the status sent after each segment.
Task<Status> index_completed_segments(AppHandle app, ActiveProject project, std::string session_id,
                                      SharedToolPaths tools, std::shared_ptr<AsyncMutex> timeline_writes = nullptr,
                                      std::shared_ptr<ReconnectStatus> reconnect = nullptr);

// One pass for a project whose recording ended in a crash, run when the project is opened
// again and nothing records it: the segments FFmpeg finished after the recording's last
// pass are indexed into `session_id`. Sends no event (nothing is recording). Returns the
// rows it inserted.
Task<Result<std::vector<Segment>>> index_segments_left_by_crash(ActiveProject project, std::string session_id,
                                                                SharedToolPaths tools);

// A pass on every tick of a `period` grid (the first at once; ticks missed during a pass
// are skipped) until `stop` fires. A failed pass is logged and reported as "process-error",
// and the next tick retries. Each pass holds `timeline_writes` (when given) from reading
// where the timeline ends to its last insert, so that whoever else places something on the
// timeline under that lock (the reconnect gap) never lands on a segment the pass is placing.
// FFprobe runs before the lock is taken.
Task<void> run_segment_reconciliation(AppHandle app, ActiveProject project, std::string session_id,
                                      SharedToolPaths tools, Signal stop,
                                      std::chrono::milliseconds period = kSegmentIndexingPeriod,
                                      std::shared_ptr<AsyncMutex> timeline_writes = nullptr,
                                      std::shared_ptr<ReconnectStatus> reconnect = nullptr);

}  // namespace tarvo
