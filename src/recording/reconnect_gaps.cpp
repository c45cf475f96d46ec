#include "recording/reconnect_gaps.hpp"

#include "database/segments.hpp"
#include "logs_and_paths/logging.hpp"
#include "logs_and_paths/project_log.hpp"
#include "model/ids.hpp"
#include "model/records.hpp"
#include "model/saturating.hpp"

#include <algorithm>

namespace tarvo {

namespace {

// At the later of the ends of the placed segments and of the last gap.
Status insert_gap_at_the_end(const ActiveProject& project, std::int64_t length_ms) {
    TARVO_TRY(std::int64_t segments_end, segments_end_ms(project.database_path));
    TARVO_TRY(std::int64_t gaps_end, gaps_end_ms(project.database_path));
    const std::int64_t start = std::max(segments_end, gaps_end);
    TimelineGap gap;
    gap.id = new_uuid();
    gap.project_id = project.project.id;
    gap.start_time_ms = start;
    gap.end_time_ms = saturating_add(start, length_ms);
    gap.reason = std::string(kGapReason);
    return insert_timeline_gap(project.database_path, gap);
}

}  // namespace

void ReconnectGaps::keep(Gap gap) {
    const std::lock_guard lock(mutex_);
    kept_.push_back(std::move(gap));
}

bool ReconnectGaps::empty() const {
    const std::lock_guard lock(mutex_);
    return kept_.empty();
}

Status ReconnectGaps::write_kept(const ActiveProject& project, const std::string& session_id,
                                 const AppHandle* announce_to, ReconnectStatus* reconnect, IndexingState& state) {
    const std::lock_guard lock(mutex_);
    while (!kept_.empty()) {
        Gap& gap = kept_.front();
        if (!gap.before.empty()) {
            PlacedSegments placed = place_segments(project, session_id, gap.before, announce_to, reconnect, state);
            if (placed.error && is_busy_database(*placed.error)) return std::move(*placed.error);
            if (placed.error) {
                logger_for("tarvo_lib::recording")
                    ->warn("could not index the ended attempt's segments before the gap error={}",
                           redact_urls(placed.error->display()));
            }
            gap.before.clear();
        }
        TARVO_CHECK(insert_gap_at_the_end(project, gap.length_ms));
        // What is placed after the gap is the next attempt's: its first segment tells that the
        // stream is back, unless another delay began since.
        if (reconnect) reconnect->delay_ended(gap.delay);
        kept_.pop_front();
    }
    return ok_status();
}

}  // namespace tarvo
