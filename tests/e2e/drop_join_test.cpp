// Joins at a dropped stream. A stream of numbered pictures at 60 fps with B-frames drops
// twice through the stand-in Streamlink, the first time with its sound ending before its pictures,
// so that the last segment before the drop holds pictures only; the recorder reconnects and
// the stream starts again from its first picture. In the full recording no picture shares
// its time with another or comes before an earlier one, and the step across each join stays
// under two and a half frames.
#include "e2e/support/recording_flow_names.hpp"
#include "support/counted_frames.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>

namespace tarvo {
namespace {

using namespace recording_flow;
using testing::json;

TEST(DropJoins, PicturesStayInOrderAcrossEachDrop) {
    const fs::path source = testing::counted_frames_source(12);
    FakeStreamlink fake("drop-joins");
    // The first drop ends its pictures just after the key frame at 6 s, where the segmenter
    // begins a new segment, and its sound before that key frame; the second ends both together.
    const json drop_1 = {{"mode", "play"}, {"duration_ms", 6400}, {"audio_ms", 5700}, {"rate", 6}};
    const json drop_2 = {{"mode", "play"}, {"duration_ms", 8300}, {"rate", 6}};
    const json last = {{"mode", "forever"}, {"rate", 6}, {"progress", fake.progress_path().string()}};
    fake.set_plan({{"stream", {{"media", source.string()}, {"attempts", {drop_1, drop_2, last}}}}});
    TempDir storage("drop-joins-storage");
    HeadlessDriver driver;
    auto started = driver.call("start_recording", testing::start_args(storage.path(), "Drops"));
    ASSERT_TRUE(started.ok) << started.error;
    ASSERT_TRUE(fake.wait_for_streamed(7s, 180s)) << driver.stderr_text();
    auto stopped = driver.call("stop_recording", json::object(), 300s);
    ASSERT_TRUE(stopped.ok) << stopped.error;
    const json built = testing::wait_for_build(driver);
    ASSERT_EQ(built["event"], "master-completed") << built.dump() << driver.stderr_text();
    const fs::path full_recording = built["payload"]["outputPath"].get<std::string>();
    const json snapshot = testing::snapshot(driver);
    ASSERT_EQ(snapshot["gaps"].size(), 2u) << snapshot["gaps"].dump();

    const auto pictures = testing::numbered_frames(full_recording);
    ASSERT_FALSE(pictures.empty());
    constexpr double kFrame = testing::kCountedFrameSeconds;
    std::string out_of_order;
    std::vector<std::string> joins;
    for (std::size_t i = 1; i < pictures.size(); ++i) {
        const auto& before = pictures[i - 1];
        const auto& after = pictures[i];
        const double step = after.seconds - before.seconds;
        // The stream starts again from its first picture after each drop.
        const bool join = after.number < 60 && before.number >= 60;
        if (step <= 0 || (!join && after.number <= before.number)) {
            out_of_order += fmt::format(" {}@{:.4f}s->{}@{:.4f}s", before.number, before.seconds, after.number,
                                        after.seconds);
        }
        if (join) {
            joins.push_back(fmt::format("{}@{:.4f}s->{}@{:.4f}s ({:.2f} frames)", before.number, before.seconds,
                                        after.number, after.seconds, step / kFrame));
            EXPECT_LT(step, 2.5 * kFrame) << joins.back();
        }
    }
    EXPECT_EQ(out_of_order, "") << "pictures sharing a time or going backwards";
    EXPECT_EQ(joins.size(), 2u) << ::testing::PrintToString(joins);
    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
}

}  // namespace
}  // namespace tarvo
