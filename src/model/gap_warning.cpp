/*
 * Builds the warning a clip shows from what its half-open range [start_ms, end_ms) overlaps:
 * timeline gaps, incomplete segments and segments the full recording lacks. Each count becomes one
 * sentence with singular or plural wording. clip_gap_warning gives the first sentence or none;
 * each with_ function appends its sentence after a space, or starts the text when there was none,
 * and adds nothing when its count is not positive.
 */
#include "model/gap_warning.hpp"
#include "model/statuses.hpp"

#include <fmt/format.h>

namespace tarvo {

std::vector<TimelineGap> overlapping_items(const std::vector<TimelineGap>& gaps, std::int64_t start_ms,
                                           std::int64_t end_ms) {
    std::vector<TimelineGap> overlapping;
    for (const TimelineGap& gap : gaps) {
        // Strict comparisons make touching ranges miss: a gap [1000, 2000) and a clip [2000, 3000)
        // fail since 2000 > 2000 is false.
        if (gap.start_time_ms < end_ms && gap.end_time_ms > start_ms) overlapping.push_back(gap);
    }
    return overlapping;
}

std::string gap_warning_text(std::int64_t count) {
    // Only a count of exactly 1 drops the "s"; 0 and 2 both write "gaps".
    return fmt::format("This clip crosses {} recorded timeline gap{}; exported media will skip disconnected time.",
                       count, count == 1 ? "" : "s");
}

std::optional<std::string> clip_gap_warning(const std::vector<TimelineGap>& gaps, std::int64_t start_ms,
                                            std::int64_t end_ms) {
    const auto count = static_cast<std::int64_t>(overlapping_items(gaps, start_ms, end_ms).size());
    if (count == 0) return std::nullopt;
    return gap_warning_text(count);
}

std::string incomplete_segments_warning_text(std::int64_t count) {
    const bool one = count == 1;
    return fmt::format("This clip crosses {} segment{} that {} not recorded whole; exported media will leave {} out.",
                       count, one ? "" : "s", one ? "was" : "were", one ? "it" : "them");
}

std::optional<std::string> with_incomplete_segments_warning(std::optional<std::string> warning,
                                                            const std::vector<Segment>& segments,
                                                            std::int64_t start_ms, std::int64_t end_ms) {
    std::int64_t count = 0;
    for (const Segment& segment : segments) {
        // Only incomplete segments are counted, wherever the others lie.
        if (segment.status != kSegmentIncomplete) continue;
        // A segment covers [timeline_start_ms, timeline_start_ms + duration_ms), tested with the
        // same strict overlap rule as gaps.
        const std::int64_t end = segment.timeline_start_ms + segment.duration_ms;
        if (segment.timeline_start_ms < end_ms && end > start_ms) ++count;
    }
    if (count == 0) return warning;
    const std::string sentence = incomplete_segments_warning_text(count);
    // With a gap warning present, the result is the gap sentence, a space, then this sentence.
    return warning ? *warning + " " + sentence : sentence;
}

std::string lacking_segments_warning_text(std::int64_t count) {
    const bool one = count == 1;
    return fmt::format("This clip crosses {} segment{} that the full recording lacks; exported media will leave {} out.",
                       count, one ? "" : "s", one ? "it" : "them");
}

std::optional<std::string> with_lacking_segments_warning(std::optional<std::string> warning, std::int64_t lacking) {
    // Zero or negative counts return the warning unchanged.
    if (lacking <= 0) return warning;
    const std::string sentence = lacking_segments_warning_text(lacking);
    return warning ? *warning + " " + sentence : sentence;
}

}  // namespace tarvo
