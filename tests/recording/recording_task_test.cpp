#include "recording/recording_task.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tarvo {
namespace {

TEST(ReconnectDelay, GrowsThenStaysAtTwentySeconds) {
    const RecordingTimings timings;
    struct Case {
        std::uint32_t attempt;
        int seconds;
    };
    const Case cases[] = {{1, 2}, {2, 5}, {3, 10}, {4, 20}, {5, 20}, {40, 20},
                          {std::numeric_limits<std::uint32_t>::max(), 20}};
    for (const Case& c : cases) {
        EXPECT_EQ(reconnect_delay(timings, c.attempt), std::chrono::seconds(c.seconds)) << c.attempt;
    }
    EXPECT_EQ(reconnect_message(1, reconnect_delay(timings, 1)), "Reconnect attempt 1 in 2 seconds");
    EXPECT_EQ(reconnect_message(7, reconnect_delay(timings, 7)), "Reconnect attempt 7 in 20 seconds");
}

}  // namespace
}  // namespace tarvo
