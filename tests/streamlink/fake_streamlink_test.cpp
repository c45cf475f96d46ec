// The stand-in streamlink itself: the capture tests rely on its streaming modes.
#include "runtime/runtime.hpp"
#include "runtime/signal.hpp"
#include "support/fake_streamlink.hpp"
#include "tools/run_tool.hpp"

#include <gtest/gtest.h>

#include <future>
#include <sstream>

namespace tarvo {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class FakeStreamlinkModes : public ::testing::Test {
protected:
    Runtime rt{2};

    Result<ToolOutput> run(std::vector<std::string> args, std::chrono::milliseconds limit = 60s) {
        ChildCommand command = hidden_command(testing::fake_streamlink_path());
        command.args = std::move(args);
        return block_on(rt.new_strand(), run_tool(std::move(command), limit));
    }

    static std::vector<std::string> capture_args() {
        return {"--stdout", "--retry-streams", "1", "--retry-max", "5", "https://www.twitch.tv/someone", "best"};
    }
};

TEST_F(FakeStreamlinkModes, StreamsInRealTimeThenFollowsThePlanPerAttempt) {
    testing::FakeStreamlink fake("fake-stream-modes",
                                 {{"stream",
                                   {{"media", ""},
                                    {"attempts",
                                     {{{"mode", "play"}, {"duration_ms", 2500}},
                                      {{"mode", "fail"}, {"message", "error: Unable to open URL: https://x/y?sig=S"}},
                                      {{"mode", "hang"}}}}}}});
    const auto started = std::chrono::steady_clock::now();
    auto played = run(capture_args());
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(played.ok()) << played.error().display();
    EXPECT_TRUE(played->status.success()) << played->stderr_text;
    // MPEG-TS: 188-byte packets starting with the sync byte.
    ASSERT_GT(played->stdout_text.size(), 188u * 10);
    EXPECT_EQ(played->stdout_text[0], '\x47');
    EXPECT_EQ(played->stdout_text[188], '\x47');
    EXPECT_GE(took, 2s);  // paced like a live stream, not dumped at once
    EXPECT_NE(played->stderr_text.find("Opening stream: best"), std::string::npos);

    auto failed = run(capture_args());
    EXPECT_EQ(failed->status.code(), 1);
    EXPECT_NE(failed->stderr_text.find("error: Unable to open URL: https://x/y?sig=S"), std::string::npos);

    // The third attempt hangs: once it has noted its run it is still running a second later,
    // and only a cancel ends it. (Its start is not timed: a busy machine can take seconds to
    // start Python.)
    const Signal cancel(rt.executor());
    auto hung = std::async(std::launch::async, [&] {
        ChildCommand command = hidden_command(testing::fake_streamlink_path());
        command.args = capture_args();
        return block_on(rt.new_strand(), run_tool(std::move(command), 120s, cancel));
    });
    EXPECT_EQ(fake.wait_for_runs(3, 60s).size(), 3u);
    EXPECT_EQ(hung.wait_for(1s), std::future_status::timeout);
    cancel.fire();
    const auto ended = hung.get();
    ASSERT_FALSE(ended.ok());
    EXPECT_EQ(ended.error().kind(), ErrorKind::Canceled);

    auto wrong = run({"--stdout", "--retry-streams", "3", "--retry-max", "5", "https://www.twitch.tv/someone", "best"});
    EXPECT_EQ(wrong->status.code(), 2);

    const auto runs = fake.runs();
    ASSERT_EQ(runs.size(), 4u);
    EXPECT_EQ(runs[0]["attempt"], 0);
    EXPECT_EQ(runs[1]["attempt"], 1);
    EXPECT_EQ(runs[2]["attempt"], 2);
    EXPECT_TRUE(runs[3]["attempt"].is_null());
    EXPECT_EQ(runs[0]["argv"], json(capture_args()));
}

TEST_F(FakeStreamlinkModes, GeneratedSourceHasAKeyframeEveryTwoSeconds) {
    testing::FakeStreamlink fake("fake-stream-media", {{"stream", {{"attempts", {{{"mode", "play"}, {"duration_ms", 200}}}}}}});
    auto played = run(capture_args());
    ASSERT_TRUE(played.ok());
    const std::filesystem::path media = testing::fake_stream_media_path();
    ASSERT_TRUE(std::filesystem::exists(media)) << media;

    ChildCommand probe = hidden_command("/usr/bin/ffprobe");
    probe.args = {"-v", "error", "-select_streams", "v:0", "-skip_frame", "nokey", "-show_entries",
                  "frame=pts_time", "-of", "csv=p=0", media.string()};
    auto keys = block_on(rt.new_strand(), run_tool(probe, 60s));
    ASSERT_TRUE(keys.ok());
    std::vector<double> times;
    std::istringstream in(keys->stdout_text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) times.push_back(std::stod(line));
    }
    ASSERT_GE(times.size(), 5u);
    for (std::size_t i = 1; i < times.size(); ++i) EXPECT_NEAR(times[i] - times[i - 1], 2.0, 0.01);

    ChildCommand streams = hidden_command("/usr/bin/ffprobe");
    streams.args = {"-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", media.string()};
    auto codecs = block_on(rt.new_strand(), run_tool(streams, 60s));
    EXPECT_NE(codecs->stdout_text.find("h264"), std::string::npos);
    EXPECT_NE(codecs->stdout_text.find("aac"), std::string::npos);
}

}  // namespace
}  // namespace tarvo
