/*
 * Computes the next poll time of a pending sign-in, holding both the multiplication and the
 * addition at the largest int64 instead of overflowing.
 */
#include "account/pending_sign_in.hpp"

#include <algorithm>
#include <limits>

namespace tarvo {

std::int64_t next_poll_time(std::int64_t now_ms, std::uint64_t interval_seconds) {
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    const std::uint64_t seconds = std::max<std::uint64_t>(interval_seconds, 1);
    // With an interval of 5 the step is 5000 ms; intervals above max/1000 seconds hold the step at
    // max.
    const std::int64_t step = seconds > static_cast<std::uint64_t>(max / 1000) ? max : static_cast<std::int64_t>(seconds * 1000);
    if (now_ms > 0 && step > max - now_ms) return max;
    return now_ms + step;
}

}  // namespace tarvo
