// What counts as footage the stream skipped, and handing the noted spans to the indexing.
#include "recording/missed_media.hpp"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

TEST(MissedMedia, AJumpCountsOnlyWithASilenceAsLongAndAtLeastASegment) {
    struct Case {
        std::int64_t step_ms;
        std::int64_t silence_ms;
        std::optional<std::int64_t> missed;
    };
    const Case cases[] = {
        {8'100, 20'400, 8'100},        // an outage longer than the live window: the window came back
        {24'100, 35'300, 24'100},      // a longer one
        {3 * 3600'000, 900, std::nullopt},  // a splice restamped the stream: no time went by
        {40'000, 12'000, 12'000},      // at most the silence
        {4'000, 20'000, std::nullopt},  // shorter than a segment: it may lie inside one's length
        {100, 30'000, std::nullopt},   // pictures in a row after a long silence lost nothing
    };
    for (const Case& c : cases) {
        EXPECT_EQ(missed_footage_ms(c.step_ms, c.silence_ms), c.missed) << c.step_ms << " " << c.silence_ms;
    }
}

TEST(MissedMedia, SpansNotedBeforeAPointAreTakenOnce) {
    MissedMedia missed;
    const auto t0 = std::chrono::steady_clock::now();
    missed.note(t0, 6000);
    missed.note(t0 + std::chrono::seconds(2), 7000);
    missed.note(t0 + std::chrono::seconds(10), 9000);
    EXPECT_EQ(missed.take_noted_before(t0), 0);
    EXPECT_EQ(missed.take_noted_before(t0 + std::chrono::seconds(5)), 13000);
    EXPECT_EQ(missed.take_noted_before(t0 + std::chrono::seconds(5)), 0);
    EXPECT_EQ(missed.take_noted_before(t0 + std::chrono::seconds(11)), 9000);
}

}  // namespace
}  // namespace tarvo
