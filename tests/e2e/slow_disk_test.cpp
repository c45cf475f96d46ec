// A recording on a disk that takes the stream with room to spare but is slow at it: an ext4
// loop image mounted "sync" and throttled to four times the stream's bytes and 50 writes a
// second. The recording must keep pace: every marker and note saved while it records is kept,
// each segment is indexed soon after FFmpeg finished it, the rows match the files, and Stop
// answers within seconds. Skipped where the machine has no loop devices or no block-I/O
// controller to throttle them with.
#include "e2e/support/slow_disk_flow.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <iostream>

namespace tarvo {
namespace {

TEST(SlowDisk, ARecordingKeepsPaceOnADiskWithRoomToSpare) {
    const testing::SlowDiskFigures figures = testing::record_on_a_slow_disk(testing::SlowDiskPlan{});
    if (!figures.skipped.empty()) GTEST_SKIP() << figures.skipped;
    std::cout << fmt::format(
        "stream {:.1f} kB/s; start {} ms; {} segments; indexing lag p50 {:.1f} s, p95 {:.1f} s; Stop {} ms; "
        "the disk took {} writes and {} bytes, {} of them the media\n",
        figures.stream_bytes_per_second / 1000, figures.start.count(), figures.segments, figures.lag_percentile(0.5),
        figures.lag_percentile(0.95), figures.stop.count(), figures.written.writes, figures.written.bytes,
        figures.media_bytes);

    EXPECT_TRUE(figures.refused.empty()) << fmt::format("{} refused: {}", figures.refused.size(),
                                                        fmt::join(figures.refused, " | "));
    EXPECT_TRUE(figures.mismatches.empty()) << fmt::format("{}", fmt::join(figures.mismatches, "\n"));
    EXPECT_TRUE(figures.stop_answered);
    // Limits far above what a disk that keeps pace gives (a few seconds), far below what one that
    // falls behind does (minutes), so that a busy machine does not make them fail.
    EXPECT_LT(figures.stop, std::chrono::seconds(30));
    EXPECT_GE(figures.segments, 10u);
    EXPECT_LT(figures.lag_percentile(0.95), 30.0);
}

}  // namespace
}  // namespace tarvo
