// A project on a network share whose client refuses append mode (some SMB clients answer
// EINVAL): the logs are written at the end of each file by offset, and the recording goes on
// to its Stop. (Before, it stopped after a few seconds as if the folder could no longer be
// reached.)
#include "e2e/support/headless_driver.hpp"
#include "e2e/support/recording_helpers.hpp"
#include "support/fake_streamlink.hpp"
#include "support/share_mount.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeStreamlink;
using testing::HeadlessDriver;
using testing::json;
using testing::ShareMount;
using testing::TempDir;

TEST(LogAppendRefused, ARecordingOnAShareThatRefusesAppendModeGoesOnToItsStop) {
    TempDir server("append-refused-share");
    ShareMount share(server.path(), {.refuse_append = true});
    if (!share.mounted()) GTEST_SKIP() << share.why();
    FakeStreamlink fake("append-refused", {{"stream", {{"attempts", {{{"mode", "forever"}}}}}}});
    HeadlessDriver driver;

    const testing::Answer started = driver.call("start_recording", testing::start_args(share.path(), "Show"), 60s);
    ASSERT_TRUE(started.ok) << started.error;
    // Three segments: well past the moment the refused logs stopped it.
    ASSERT_TRUE(driver.wait_for(testing::events_at_least("segment-completed", 3), 90s)) << driver.stderr_text();
    EXPECT_FALSE(driver.wait_for(testing::status_reached("failed"), 0s));
    const testing::Answer stopped = driver.call("stop_recording", json::object(), 60s);
    ASSERT_TRUE(stopped.ok) << stopped.error;
    EXPECT_EQ(stopped.value["project"]["status"], "stopped");

    const fs::path logs = server.path() / "Show" / "logs";
    const auto recording_log = testing::log_entries(logs / "recording.log");
    ASSERT_EQ(recording_log.size(), 2u) << testing::read_text(logs / "recording.log");
    EXPECT_NE(recording_log[0].header.find("] Recording started"), std::string::npos);
    EXPECT_NE(recording_log[1].header.find("] Recording stopped"), std::string::npos);
    EXPECT_EQ(recording_log[1].text, "Stopped by user");
    EXPECT_EQ(testing::log_entries(logs / "streamlink.log").size(), 1u);
    EXPECT_EQ(testing::log_entries(logs / "ffmpeg.log").size(), 1u);
    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
}

}  // namespace
}  // namespace tarvo
