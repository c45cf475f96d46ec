// When a capture attempt's media began: the moment its first byte reached FFmpeg, moved back
// by how far its first burst ran ahead of the clock. A new attempt starts some segments back
// from the live edge and gets them at once; the first of them was live that much earlier.
// Written by the stream copy, read by whoever places the gap before that media.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace tarvo {

class MediaArrival {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // A write into FFmpeg at `at`; `media_ms`: the stream time its video covers from the
    // first picture that went through, when known.
    void delivered(TimePoint at, std::optional<std::int64_t> media_ms) {
        const std::int64_t now = ns_of(at);
        std::int64_t none = -1;
        first_ns_.compare_exchange_strong(none, now, std::memory_order_relaxed);
        if (!media_ms) return;
        const std::int64_t elapsed_ms = (now - first_ns_.load(std::memory_order_relaxed)) / 1'000'000;
        // The burst is over long before this: later jitter says nothing about it.
        if (elapsed_ms > kBurstWindowMs) return;
        const std::int64_t ahead = *media_ms - elapsed_ms;
        std::int64_t lead = lead_ms_.load(std::memory_order_relaxed);
        while (ahead > lead && !lead_ms_.compare_exchange_weak(lead, ahead, std::memory_order_relaxed)) {
        }
    }

    // When the first media delivered was live; none before any was delivered.
    std::optional<TimePoint> start() const {
        const std::int64_t first = first_ns_.load(std::memory_order_relaxed);
        if (first < 0) return std::nullopt;
        const std::int64_t lead = std::max<std::int64_t>(0, lead_ms_.load(std::memory_order_relaxed));
        return TimePoint(std::chrono::nanoseconds(first)) - std::chrono::milliseconds(lead);
    }

private:
    static constexpr std::int64_t kBurstWindowMs = 30'000;
    static std::int64_t ns_of(TimePoint at) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    }
    std::atomic<std::int64_t> first_ns_{-1};
    std::atomic<std::int64_t> lead_ms_{0};
};

}  // namespace tarvo
