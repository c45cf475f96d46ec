// Which timeline gaps a clip crosses, and the warning a clip shows for them. An
// exported clip skips the time a gap covers; the warning is derived, never stored.
#pragma once

#include "model/records.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvo {

// The gaps, in list order, that overlap [start_ms, end_ms); a gap that only touches
// the range at one end does not.
std::vector<TimelineGap> overlapping_items(const std::vector<TimelineGap>& gaps, std::int64_t start_ms,
                                           std::int64_t end_ms);

// "This clip crosses {} recorded timeline gap{}; exported media will skip disconnected time."
std::string gap_warning_text(std::int64_t count);

// The gap warning of a clip over [start_ms, end_ms): none when it crosses no gap.
std::optional<std::string> clip_gap_warning(const std::vector<TimelineGap>& gaps, std::int64_t start_ms,
                                            std::int64_t end_ms);

// "This clip crosses {} segment{} that {was|were} not recorded whole; exported media will
// leave {it|them} out."
std::string incomplete_segments_warning_text(std::int64_t count);

// `warning` (a gap warning, or none) followed by the sentence above when the clip over
// [start_ms, end_ms) crosses segments that are not whole; unchanged when it crosses none.
std::optional<std::string> with_incomplete_segments_warning(std::optional<std::string> warning,
                                                            const std::vector<Segment>& segments,
                                                            std::int64_t start_ms, std::int64_t end_ms);

// "This clip crosses {} segment{} that the full recording lacks; exported media will leave
// {it|them} out."
std::string lacking_segments_warning_text(std::int64_t count);

// `warning` followed by the sentence above when `lacking` is positive; unchanged otherwise.
std::optional<std::string> with_lacking_segments_warning(std::optional<std::string> warning, std::int64_t lacking);

}  // namespace tarvo
