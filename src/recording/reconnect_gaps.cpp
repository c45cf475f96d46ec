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

void ReconnectGaps::keep_missed_footage(MissedMedia* missed, std::chrono::steady_clock::time_point found_from,
                                        std::vector<NewSegment>& found) {
    if (!missed || found.empty()) return;
    const std::int64_t length_ms = missed->take_noted_before(found_from);
    if (length_ms <= 0) return;
    Gap gap;
    gap.before.push_back(std::move(found.front()));
    found.erase(found.begin());
    gap.until = std::chrono::steady_clock::now();
    gap.since = gap.until - std::chrono::milliseconds(length_ms);
    keep(std::move(gap));
}

bool ReconnectGaps::empty() const {
    const std::lock_guard lock(mutex_);
    return kept_.empty();
}

namespace {

std::int64_t whole_ms(std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

Status ReconnectGaps::settle_open(const ActiveProject& project) {
    if (!open_) return ok_status();
    const std::optional<TimePoint> media = open_->next_media ? open_->next_media->start() : std::nullopt;
    if (!media) return ok_status();
    // Never shorter than 1 ms: a burst that ran further ahead than the wait lost no time.
    const std::int64_t length = std::max<std::int64_t>(1, whole_ms(*media - open_->since));
    const std::int64_t written = std::max<std::int64_t>(1, whole_ms(open_->until - open_->since));
    if (length != written) {
        TARVO_TRY(std::int64_t segments_end, segments_end_ms(project.database_path));
        TARVO_TRY(bool moved, extend_last_timeline_gap(project.database_path, segments_end, length - written));
        (void)moved;  // something was placed after it already: it stays as it was
    }
    open_.reset();
    return ok_status();
}

Status ReconnectGaps::write_kept(const ActiveProject& project, const std::string& session_id,
                                 const AppHandle* announce_to, ReconnectStatus* reconnect, IndexingState& state) {
    const std::lock_guard lock(mutex_);
    TARVO_CHECK(settle_open(project));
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
        // The next media may have come while the gap was kept: it ends where that began.
        const std::optional<TimePoint> media = gap.next_media ? gap.next_media->start() : std::nullopt;
        const TimePoint end = media ? *media : gap.until;
        TARVO_CHECK(insert_gap_at_the_end(project, std::max<std::int64_t>(1, whole_ms(end - gap.since))));
        if (media || !gap.next_media) {
            open_.reset();
        } else {
            open_ = Open{gap.since, gap.until, gap.next_media};
        }
        // What is placed after the gap is the next attempt's: its first segment tells that the
        // stream is back, unless another delay began since.
        if (reconnect && gap.delay) reconnect->delay_ended(*gap.delay);
        kept_.pop_front();
    }
    return ok_status();
}

}  // namespace tarvo
