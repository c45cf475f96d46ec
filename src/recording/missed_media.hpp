// Footage a capture attempt's Streamlink skipped without ending. When the channel's playlist
// cannot be read for a while (an outage shorter than Streamlink's read timeout), Streamlink
// keeps trying and, once the playlist answers again, goes on from the oldest segment still
// listed: the live window moved on meanwhile, so the pictures it writes jump ahead in stream
// time. FFmpeg closes up a jump of more than 10 s in its input and leaves a smaller one
// between two segments, so either way the time lands in no segment's length. The stream
// copy notes each such jump; the indexing passes put it on the timeline as a gap.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace tarvo {

// The segmenter's target length ("-hls_time 5"): a shorter jump may fall inside one segment,
// whose length, measured from its packets, then holds it already.
inline constexpr std::int64_t kMissedFootageMinMs = 5000;

// The footage lost at a jump of `step_ms` between two pictures in a row that came `silence_ms`
// apart: a jump with no silence of its length is no loss (a splice restamps the stream
// without any time going by), and the loss is at most the silence. None below
// kMissedFootageMinMs.
inline std::optional<std::int64_t> missed_footage_ms(std::int64_t step_ms, std::int64_t silence_ms) {
    const std::int64_t lost = std::min(step_ms, silence_ms);
    if (lost < kMissedFootageMinMs) return std::nullopt;
    return lost;
}

class MissedMedia {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    struct Span {
        TimePoint noted;
        std::int64_t length_ms = 0;
    };

    void note(TimePoint at, std::int64_t length_ms) {
        const std::lock_guard lock(mutex_);
        spans_.push_back(Span{at, length_ms});
    }

    // The length of the spans noted before `before`, which are taken out; 0 for none.
    std::int64_t take_noted_before(TimePoint before) {
        const std::lock_guard lock(mutex_);
        std::int64_t total = 0;
        auto kept = spans_.begin();
        for (const Span& span : spans_) {
            if (span.noted < before) total += span.length_ms;
            else *kept++ = span;
        }
        spans_.erase(kept, spans_.end());
        return total;
    }

private:
    std::mutex mutex_;
    std::vector<Span> spans_;
};

}  // namespace tarvo
