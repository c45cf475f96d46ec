// The statuses of a segment row.
#pragma once

#include <string_view>

namespace tarvo {

// Whole and indexed.
inline constexpr std::string_view kSegmentComplete = "complete";
// A file that exists but is not whole (empty, cut short, or a stream FFprobe cannot read):
// kept on disk and listed, but left out of the full recording and clip exports, and never
// removed by the clean-up.
inline constexpr std::string_view kSegmentIncomplete = "incomplete";

}  // namespace tarvo
