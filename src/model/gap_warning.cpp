#include "model/gap_warning.hpp"

#include <fmt/format.h>

namespace tarvo {

std::vector<TimelineGap> overlapping_items(const std::vector<TimelineGap>& gaps, std::int64_t start_ms,
                                           std::int64_t end_ms) {
    std::vector<TimelineGap> overlapping;
    for (const TimelineGap& gap : gaps) {
        if (gap.start_time_ms < end_ms && gap.end_time_ms > start_ms) overlapping.push_back(gap);
    }
    return overlapping;
}

std::string gap_warning_text(std::int64_t count) {
    return fmt::format("This clip crosses {} recorded timeline gap{}; exported media will skip disconnected time.",
                       count, count == 1 ? "" : "s");
}

std::optional<std::string> clip_gap_warning(const std::vector<TimelineGap>& gaps, std::int64_t start_ms,
                                            std::int64_t end_ms) {
    const auto count = static_cast<std::int64_t>(overlapping_items(gaps, start_ms, end_ms).size());
    if (count == 0) return std::nullopt;
    return gap_warning_text(count);
}

}  // namespace tarvo
