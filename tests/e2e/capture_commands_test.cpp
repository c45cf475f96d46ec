// detect_source, dependency_status, resolve_qualities and cancel_source_resolution through
// the headless driver, with the stand-in streamlink of tests/fakes.
#include "e2e/support/headless_driver.hpp"
#include "support/fake_streamlink.hpp"
#include "support/process_probe.hpp"

#include <gtest/gtest.h>

#include <signal.h>

namespace tarvo {
namespace {

using testing::DriverOptions;
using testing::FakeStreamlink;
using testing::HeadlessDriver;
using testing::json;
using testing::wait_until_gone;

// Shared by the detect_source refusal table and by resolve_qualities refusing an unsupported host,
// so both commands must give this exact wording.
const std::string kUnsupported = "Unsupported URL. Use a twitch.tv/channel or kick.com/channel URL";

// Each valid URL is answered with its platform, the lowercased channel and a normalized address;
// each invalid one is answered with the exact message of the rule it broke.
TEST(DetectSourceCommand, AnswersTheChannelOrTheRuleThatRefusedIt) {
    HeadlessDriver driver;
    // The input has surrounding spaces, mixed case, a trailing slash and a query. The expected
    // answer keeps the trimmed input as originalUrl, lowercases the channel, and drops the slash
    // and query from normalizedUrl.
    auto ok = driver.call("detect_source", {{"sourceUrl", "  https://Twitch.tv/Shroud/?utm=x  "}});
    ASSERT_TRUE(ok.ok) << ok.error;
    // (Key order is checked by the writer's unit tests; the driver's client parses lines.)
    EXPECT_EQ(ok.value, json::parse(
              R"({"platform":"twitch","channelName":"shroud","originalUrl":"https://Twitch.tv/Shroud/?utm=x",)"
              R"("normalizedUrl":"https://www.twitch.tv/shroud"})"));
    // For Kick, http and www are both dropped and the result uses https, while Twitch gains www in
    // its normalized form.
    auto kick = driver.call("detect_source", {{"sourceUrl", "http://www.kick.com/XQC"}});
    EXPECT_EQ(kick.value["platform"], "kick");
    EXPECT_EQ(kick.value["normalizedUrl"], "https://kick.com/xqc");

    // One hundred characters is the longest name accepted (checked below); the table appends one
    // more 'n' to get a refused 101.
    const std::string name100(100, 'n');
    // Each pair is an input and the exact error expected. In order: blank after trimming, no
    // scheme, a scheme other than http(s), a mobile host, an extra path segment, and a name too
    // long.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {" ", "Enter a Twitch or Kick channel URL"},
        {"twitch.tv/shroud", "Enter a full URL beginning with https://"},
        {"ftp://twitch.tv/shroud", "Only http and https URLs are supported"},
        {"https://m.twitch.tv/shroud", kUnsupported},
        {"https://twitch.tv/shroud/videos", "Use a channel homepage URL without videos, clips, or extra path segments"},
        {"https://twitch.tv/" + name100 + "n", "The channel name is not valid"},
    };
    for (const auto& [url, message] : refused) {
        auto answer = driver.call("detect_source", {{"sourceUrl", url}});
        EXPECT_FALSE(answer.ok) << url;
        EXPECT_EQ(answer.error, message) << url;
    }
    auto longest = driver.call("detect_source", {{"sourceUrl", "https://twitch.tv/" + name100}});
    EXPECT_EQ(longest.value["channelName"], name100);

    // A value of the wrong JSON type is refused while the arguments are parsed, before any URL
    // rule runs. The message names the argument, the command and the type found.
    auto wrong_type = driver.call("detect_source", {{"sourceUrl", 5}});
    EXPECT_EQ(wrong_type.error,
              "invalid args `sourceUrl` for command `detect_source`: invalid type: integer `5`, expected a string");
    // finish returns the driver's exit code, so 0 here also checks that the program closed without
    // error.
    EXPECT_EQ(driver.finish(), 0);
}

// Tool variables unset and PATH reduced to an empty folder: only what a test names exists.
DriverOptions tools_only(const std::filesystem::path& empty_dir,
                         std::map<std::string, std::optional<std::string>> tools) {
    // PATH holds only the empty folder, so no tool can be found through it. Each variable mapped
    // to std::nullopt is one to leave unset.
    DriverOptions options;
    options.env = {{"PATH", empty_dir.string()},
                   {"TARVO_STREAMLINK_PATH", std::nullopt},
                   {"TARVO_FFMPEG_PATH", std::nullopt},
                   {"TARVO_FFPROBE_PATH", std::nullopt}};
    // operator[] replaces a default entry, so a tool passed in by the caller overrides its unset
    // variable.
    for (auto& [k, v] : tools) options.env[k] = v;
    return options;
}

// Builds the expected error for a missing tool. For example, ffmpeg with TARVO_FFMPEG_PATH gives
// "ffmpeg was not found. … set TARVO_FFMPEG_PATH, or add it to PATH."
std::string not_found(const std::string& tool, const std::string& variable) {
    return tool + " was not found. Install a release bundle, put it in the Tarvo bin folder, set " + variable +
           ", or add it to PATH.";
}

// The three probes run one after another, each within the program's limit of 30 s: on a
// busy machine the real Streamlink alone takes seconds to start.
constexpr auto kDependencyStatusLimit = std::chrono::seconds(3 * 30 + 30);

// The first driver has every tool set. Then one driver per tool leaves that tool out, and its
// entry must say it was not found while the other two are still found.
TEST(DependencyStatusCommand, ReportsEachToolFoundOrMissing) {
    testing::TempDir empty("deps-empty");
    {
        HeadlessDriver driver(tools_only(empty.path(), {{"TARVO_STREAMLINK_PATH", testing::fake_streamlink_path().string()},
                                                        {"TARVO_FFMPEG_PATH", "/usr/bin/ffmpeg"},
                                                        {"TARVO_FFPROBE_PATH", "/usr/bin/ffprobe"}}));
        auto all = driver.call("dependency_status", json::object(), kDependencyStatusLimit);
        ASSERT_TRUE(all.ok) << all.error;
        // Three entries always, in the fixed order streamlink, ffmpeg, ffprobe, whatever is
        // missing.
        ASSERT_EQ(all.value.size(), 3u);
        EXPECT_EQ(all.value[0], json({{"name", "streamlink"},
                                      {"found", true},
                                      {"path", testing::fake_streamlink_path().string()},
                                      {"version", "streamlink 5.2.1"},
                                      {"error", nullptr}}));
        EXPECT_EQ(all.value[1]["name"], "ffmpeg");
        EXPECT_EQ(all.value[1]["path"], "/usr/bin/ffmpeg");
        // rfind(prefix, 0) == 0 is a starts-with test. Only the prefix is checked, since the
        // installed ffmpeg's version text varies by machine.
        EXPECT_EQ(all.value[1]["version"].get<std::string>().rfind("ffmpeg version ", 0), 0u);
        EXPECT_EQ(all.value[2]["name"], "ffprobe");
        EXPECT_EQ(all.value[2]["version"].get<std::string>().rfind("ffprobe version ", 0), 0u);
        EXPECT_EQ(driver.finish(), 0);
    }
    const std::vector<std::pair<std::string, std::string>> tools = {
        {"streamlink", "TARVO_STREAMLINK_PATH"}, {"ffmpeg", "TARVO_FFMPEG_PATH"}, {"ffprobe", "TARVO_FFPROBE_PATH"}};
    // For missing = 0, only TARVO_FFMPEG_PATH and TARVO_FFPROBE_PATH are set, to /usr/bin paths.
    // Streamlink is left with no variable and an empty PATH.
    for (std::size_t missing = 0; missing < tools.size(); ++missing) {
        std::map<std::string, std::optional<std::string>> present;
        for (std::size_t i = 0; i < tools.size(); ++i) {
            if (i != missing) present[tools[i].second] = "/usr/bin/" + tools[i].first;
        }
        HeadlessDriver driver(tools_only(empty.path(), present));
        auto all = driver.call("dependency_status", json::object(), kDependencyStatusLimit);
        ASSERT_EQ(all.value.size(), 3u);
        for (std::size_t i = 0; i < tools.size(); ++i) {
            EXPECT_EQ(all.value[i]["name"], tools[i].first);
            if (i == missing) {
                // A missing tool keeps its slot, with found false, a null path and version, and
                // the not_found message.
                EXPECT_EQ(all.value[i], json({{"name", tools[i].first},
                                              {"found", false},
                                              {"path", nullptr},
                                              {"version", nullptr},
                                              {"error", not_found(tools[i].first, tools[i].second)}}));
            } else {
                EXPECT_EQ(all.value[i]["found"], true);
                EXPECT_TRUE(all.value[i]["version"].is_string()) << all.value[i].dump();
            }
        }
        EXPECT_EQ(driver.finish(), 0);
    }
}

// One driver serves every case. set_plan changes how the fake answers the next run, and runs()
// lists each run with its argv.
TEST(ResolveQualitiesCommand, AnswersLiveOfflineAndFailures) {
    FakeStreamlink fake("e2e-resolve");
    HeadlessDriver driver;

    fake.set_plan({{"json", {{"mode", "live"}}}});
    auto live = driver.call("resolve_qualities", {{"sourceUrl", "https://twitch.tv/Shroud"}});
    ASSERT_TRUE(live.ok) << live.error;
    EXPECT_EQ(live.value["isLive"], true);
    EXPECT_TRUE(live.value["message"].is_null());
    std::vector<std::string> names;
    for (const auto& v : live.value["variants"]) names.push_back(v["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"best", "1080p60", "720p60", "480p", "360p", "160p", "audio_only", "worst"}));
    EXPECT_EQ(live.value["variants"][2],
              json::parse(R"({"name":"720p60","resolution":"720p","frameRate":60.0,"bitrate":null})"));
    // The fake is called with the normalized URL, not the user's mixed-case input.
    EXPECT_EQ(fake.runs().back()["argv"], json::parse(R"(["--json","https://www.twitch.tv/shroud"])"));

    // Debian's streamlink 5.2.1 reports an offline channel on standard output.
    fake.set_plan({{"json", {{"mode", "offline"}}}});
    // Offline is an ok answer, not an error: isLive false, no variants, a message, and the source
    // fields that detect_source would give.
    auto offline = driver.call("resolve_qualities", {{"sourceUrl", "https://kick.com/nobody"}});
    ASSERT_TRUE(offline.ok) << offline.error;
    EXPECT_EQ(offline.value, json::parse(
              R"({"source":{"platform":"kick","channelName":"nobody","originalUrl":"https://kick.com/nobody",)"
              R"("normalizedUrl":"https://kick.com/nobody"},"isLive":false,"variants":[],)"
              R"("message":"The channel is offline or has no public playable stream."})"));

    fake.set_plan({{"json", {{"mode", "unreadable"}}}});
    auto unreadable = driver.call("resolve_qualities", {{"sourceUrl", "https://kick.com/x"}});
    EXPECT_EQ(unreadable.error,
              "External process failed: Streamlink returned an unreadable quality response. Check the Streamlink "
              "version and resolver logs.");

    fake.set_plan({{"json", {{"mode", "error"}, {"stderr", "error: Unable to open URL: https://a.example/p?token=T\n"}}}});
    auto failed = driver.call("resolve_qualities", {{"sourceUrl", "https://kick.com/x"}});
    // The query string of the URL in Streamlink's error is replaced by <redacted>, so the token
    // never reaches the answer.
    EXPECT_EQ(failed.error, "External process failed: error: Unable to open URL: https://a.example/p?<redacted>");

    // The run count is unchanged after a refused URL, which proves validation happens before any
    // process is started.
    const auto runs_before = fake.runs().size();
    auto invalid = driver.call("resolve_qualities", {{"sourceUrl", "https://example.com/x"}});
    EXPECT_EQ(invalid.error, kUnsupported);
    EXPECT_EQ(fake.runs().size(), runs_before);  // no process for a refused address

    // Cancelling when nothing runs still succeeds, with a null value.
    auto nothing = driver.call("cancel_source_resolution");
    EXPECT_TRUE(nothing.ok);
    EXPECT_TRUE(nothing.value.is_null());
    EXPECT_EQ(driver.finish(), 0);
}

TEST(ResolveQualitiesCommand, MissingStreamlinkIsReported) {
    testing::TempDir empty("e2e-resolve-missing");
    // No variables and an empty PATH: resolution fails early with the missing-dependency message
    // naming streamlink.
    HeadlessDriver driver(tools_only(empty.path(), {}));
    auto answer = driver.call("resolve_qualities", {{"sourceUrl", "https://twitch.tv/x"}});
    EXPECT_EQ(answer.error, "Required dependency is missing: streamlink");
    EXPECT_EQ(driver.finish(), 0);
}

TEST(ResolveQualitiesCommand, CancelAndNewerResolutionsLeaveNoChild) {
    // Only the slow URL is delayed by 60 s; any other URL answers at once in live mode.
    FakeStreamlink fake(
        "e2e-resolve-cancel",
        {{"json", {{"mode", "live"}, {"by_url", {{"https://www.twitch.tv/slow", {{"delay_ms", 60000}}}}}}}});
    HeadlessDriver driver;

    // cancel_source_resolution stops the running one.
    auto first = driver.send("resolve_qualities", {{"sourceUrl", "https://twitch.tv/slow"}});
    // Waiting until the fake has started makes sure the cancel has a running child to stop, not a
    // call still being set up.
    auto runs = fake.wait_for_runs(1);
    ASSERT_EQ(runs.size(), 1u);
    auto cancel = driver.call("cancel_source_resolution");
    EXPECT_TRUE(cancel.ok);
    EXPECT_TRUE(cancel.value.is_null());
    EXPECT_EQ(driver.wait_answer(first).error, "The requested operation was canceled");
    // The answer alone does not show the child was ended. wait_until_gone on the recorded pid
    // does.
    EXPECT_TRUE(wait_until_gone(runs[0]["pid"].get<int>()));

    // A newer resolution cancels the older one and answers normally.
    auto older = driver.send("resolve_qualities", {{"sourceUrl", "https://twitch.tv/slow"}});
    // Runs accumulate across the whole test, so the second slow run is runs[1].
    runs = fake.wait_for_runs(2);
    ASSERT_EQ(runs.size(), 2u);
    auto newer = driver.call("resolve_qualities", {{"sourceUrl", "https://twitch.tv/fast"}});
    EXPECT_EQ(newer.value["isLive"], true);
    EXPECT_EQ(driver.wait_answer(older).error, "The requested operation was canceled");
    EXPECT_TRUE(wait_until_gone(runs[1]["pid"].get<int>()));
    EXPECT_EQ(driver.finish(), 0);
}

TEST(ResolveQualitiesCommand, NoStreamlinkOutlivesTheProgram) {
    // Every run is delayed by 60 s, so the child is still alive when each driver ends.
    FakeStreamlink fake("e2e-resolve-exit", {{"json", {{"mode", "live"}, {"delay_ms", 60000}}}});
    {
        // Closed normally while a resolution runs: the exit clean-up ends it.
        HeadlessDriver driver;
        driver.send("resolve_qualities", {{"sourceUrl", "https://twitch.tv/someone"}});
        auto runs = fake.wait_for_runs(1);
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(driver.finish(), 0);
        EXPECT_TRUE(wait_until_gone(runs[0]["pid"].get<int>()));
    }
    {
        // Killed outright: the child dies with it.
        HeadlessDriver driver;
        driver.send("resolve_qualities", {{"sourceUrl", "https://twitch.tv/someone"}});
        auto runs = fake.wait_for_runs(2);
        ASSERT_EQ(runs.size(), 2u);
        // runs[1] is this block's child, because runs persist from the first block. Checking that
        // it is alive before the kill makes the later gone check meaningful.
        const pid_t child = runs[1]["pid"].get<int>();
        EXPECT_FALSE(testing::process_gone(child));
        ASSERT_EQ(::kill(driver.pid(), SIGKILL), 0);
        // finish reports a death by signal as 128 plus the signal number, so 137 for SIGKILL.
        EXPECT_EQ(driver.finish(), 128 + SIGKILL);
        EXPECT_TRUE(wait_until_gone(child));
    }
}

}  // namespace
}  // namespace tarvo
