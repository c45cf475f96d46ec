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
#include "tools/tool_paths.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tarvo {

inline constexpr std::chrono::milliseconds kSegmentIndexingPeriod{750};

// One pass: indexes every new playlist entry whose file exists. Succeeds with nothing done
// while the playlist does not exist yet. Rows inserted before a failure stay.
Task<Status> index_completed_segments(AppHandle app, ActiveProject project, std::string session_id,
                                      SharedToolPaths tools);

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
Task<void> run_segment_reconciliation(AppHandle app, ActiveProject project, std::string session_id,
                                      SharedToolPaths tools, Signal stop,
                                      std::chrono::milliseconds period = kSegmentIndexingPeriod,
                                      std::shared_ptr<AsyncMutex> timeline_writes = nullptr);

// The segment's duration in milliseconds by FFprobe; none when FFprobe is missing, fails
// or prints no number.
Task<std::optional<std::int64_t>> probe_segment_duration_ms(SharedToolPaths tools, std::filesystem::path segment);

}  // namespace tarvo
