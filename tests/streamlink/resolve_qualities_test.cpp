#include "runtime/runtime.hpp"
#include "runtime/signal.hpp"
#include "streamlink/quality_resolution_json.hpp"
#include "streamlink/resolve_qualities.hpp"
#include "support/fake_streamlink.hpp"
#include "support/process_probe.hpp"

#include <gtest/gtest.h>

#include <signal.h>

namespace tarvo {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kOffline = "The channel is offline or has no public playable stream.";
constexpr std::string_view kNoQualities = "Streamlink found the channel but returned no playable qualities.";

class ResolveQualities : public ::testing::Test {
protected:
    Runtime rt{4};
    SourceResolutionSlot slot{rt.executor()};
    SharedToolPaths no_tool_folders = std::make_shared<const ToolPaths>();

    Result<QualityResolution> resolve(std::string url) {
        return block_on(rt.new_strand(), resolve_qualities(slot, no_tool_folders, std::move(url)));
    }

    // Starts a resolution as its own task; the answer lands in `out`.
    TaskHandle start(std::string url, std::optional<Result<QualityResolution>>& out) {
        auto body = [](ResolveQualities* self, std::string u, std::optional<Result<QualityResolution>>& o) -> Task<void> {
            auto r = co_await resolve_qualities(self->slot, self->no_tool_folders, std::move(u));
            o.emplace(std::move(r));
        };
        return spawn_task(rt, body(this, std::move(url), out));
    }

    void cancel() { block_on(rt.new_strand(), cancel_source_resolution(slot)); }

    std::optional<std::uint64_t> slot_id() {
        auto body = [](SourceResolutionSlot& s) -> Task<std::optional<std::uint64_t>> {
            auto current = co_await s.lock();
            if (!current->has_value()) co_return std::nullopt;
            co_return (*current)->id;
        };
        return block_on(rt.new_strand(), body(slot));
    }
};

TEST_F(ResolveQualities, LiveChannelListsQualitiesBestFirst) {
    testing::FakeStreamlink fake("resolve-live", {{"json", {{"mode", "live"}}}});
    auto r = resolve("https://Twitch.tv/Shroud?ref=1");
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_TRUE(r->is_live);
    EXPECT_FALSE(r->message);
    std::vector<std::string> names;
    for (const auto& v : r->variants) names.push_back(v.name);
    EXPECT_EQ(names, (std::vector<std::string>{"best", "1080p60", "720p60", "480p", "360p", "160p", "audio_only", "worst"}));
    EXPECT_EQ(json::parse(tarvo::json::to_json(*r))["variants"][1],
              json::parse(R"({"name":"1080p60","resolution":"1080p","frameRate":60.0,"bitrate":null})"));
    EXPECT_EQ(r->source.normalized_url, "https://www.twitch.tv/shroud");
    // Streamlink got exactly the normalized address.
    const auto runs = fake.runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["argv"], json::parse(R"(["--json", "https://www.twitch.tv/shroud"])"));
    EXPECT_FALSE(slot_id());
}

struct AnswerCase {
    std::string label;
    json json_plan;
    bool live;
    std::optional<std::string> message;  // the not-live message
    std::optional<std::string> error;    // the display text of the failure
};

constexpr const char* kDeprecationWarning =
    "/usr/lib/python3/dist-packages/streamlink_cli/main.py:661: StreamlinkDeprecation: Loaded config from "
    "deprecated path, see CLI docs for how to migrate: /home/u/.streamlinkrc\n  warnings.warn(\n";

TEST_F(ResolveQualities, EveryOutcomeOfStreamlink) {
    const std::vector<AnswerCase> cases = {
        {"offline as streamlink 5.2.1 reports it (stdout, exit 1, no stderr)", {{"mode", "offline"}}, false,
         std::string(kOffline), std::nullopt},
        {"offline on standard error", {{"mode", "offline_stderr"}}, false, std::string(kOffline), std::nullopt},
        {"OFFLINE in any letter case",
         {{"mode", "error"}, {"stderr", "[cli][error] Channel is OFFLINE right now\n"}},
         false, std::string(kOffline), std::nullopt},
        {"empty streams object", {{"mode", "empty_streams"}}, false, std::string(kNoQualities), std::nullopt},
        {"no streams member", {{"mode", "custom"}, {"stdout", R"({"plugin":"twitch"})"}}, false,
         std::string(kNoQualities), std::nullopt},
        {"streams not an object", {{"mode", "custom"}, {"stdout", R"({"streams":["best"]})"}}, false,
         std::string(kNoQualities), std::nullopt},
        {"a JSON value that is not an object", {{"mode", "custom"}, {"stdout", "[1,2]"}}, false,
         std::string(kNoQualities), std::nullopt},
        {"unreadable output", {{"mode", "unreadable"}}, false, std::nullopt,
         "External process failed: Streamlink returned an unreadable quality response. Check the Streamlink "
         "version and resolver logs."},
        {"empty output", {{"mode", "custom"}, {"stdout", ""}}, false, std::nullopt,
         "External process failed: Streamlink returned an unreadable quality response. Check the Streamlink "
         "version and resolver logs."},
        {"failure without diagnostics", {{"mode", "error"}, {"stderr", ""}}, false, std::nullopt,
         "External process failed: Streamlink could not resolve this channel"},
        {"failure with blank diagnostics", {{"mode", "error"}, {"stderr", " \n\t\n"}}, false, std::nullopt,
         "External process failed: Streamlink could not resolve this channel"},
        {"diagnostics on several lines become one, addresses redacted",
         {{"mode", "error"},
          {"stderr", "\n[cli][error] Unable to open URL: https://usher.example/x.m3u8?sig=abc&token=SECRET\n"
                     "  (403 Client Error)\n"}},
         false, std::nullopt,
         "External process failed: [cli][error] Unable to open URL: https://usher.example/x.m3u8?<redacted> "
         "(403 Client Error)"},
        {"5.2.1 error object that is not about being offline",
         {{"mode", "custom"},
          {"stdout", R"j({"error": "Unable to open URL: https://api.example/x?client_id=SECRET (500)"})j"},
          {"exit", 1}},
         false, std::nullopt, "External process failed: Unable to open URL: https://api.example/x?<redacted> (500)"},
        // A user config at the path 5.2.1 calls deprecated: its warning comes with every answer.
        {"offline with a warning on standard error",
         {{"mode", "custom"},
          {"stdout", R"({"error": "No playable streams found on this URL: https://kick.com/somebody"})"},
          {"stderr", kDeprecationWarning},
          {"exit", 1}},
         false, std::string(kOffline), std::nullopt},
        {"an error with a warning on standard error",
         {{"mode", "custom"},
          {"stdout", R"j({"error": "Unable to open URL: https://kick.com/somebody (404 Client Error)"})j"},
          {"stderr", kDeprecationWarning},
          {"exit", 1}},
         false, std::nullopt, "External process failed: Unable to open URL: https://kick.com/somebody (404 Client Error)"},
        {"live with a warning on standard error",
         {{"mode", "custom"}, {"stdout", R"({"streams": {"720p": {}, "best": {}}})"}, {"stderr", kDeprecationWarning}},
         true, std::nullopt, std::nullopt},
        {"a repeated key counts once",
         {{"mode", "custom"}, {"stdout", R"({"streams": {"720p": {}, "best": {}, "720p": {}}})"}}, true,
         std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        testing::FakeStreamlink fake("resolve-outcomes", {{"json", c.json_plan}});
        auto r = resolve("https://kick.com/somebody");
        if (c.error) {
            ASSERT_FALSE(r.ok()) << c.label;
            EXPECT_EQ(r.error().kind(), ErrorKind::Process) << c.label;
            EXPECT_EQ(r.error().display(), *c.error) << c.label;
            continue;
        }
        ASSERT_TRUE(r.ok()) << c.label << ": " << r.error().display();
        EXPECT_EQ(r->is_live, c.live) << c.label;
        EXPECT_EQ(r->message, c.message) << c.label;
        EXPECT_EQ(r->source.normalized_url, "https://kick.com/somebody") << c.label;
        if (!c.live) {
            EXPECT_TRUE(r->variants.empty()) << c.label;
        } else {
            ASSERT_EQ(r->variants.size(), 2u) << c.label;
            EXPECT_EQ(r->variants[0].name, "best");
            EXPECT_EQ(r->variants[1].name, "720p");
        }
    }
    EXPECT_FALSE(slot_id());
}

TEST_F(ResolveQualities, NotLiveAnswerIsWrittenWithEmptyVariants) {
    testing::FakeStreamlink fake("resolve-offline-json", {{"json", {{"mode", "offline"}}}});
    auto r = resolve("https://www.twitch.tv/nobody");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(tarvo::json::to_json(*r),
              R"({"source":{"platform":"twitch","channelName":"nobody","originalUrl":"https://www.twitch.tv/nobody",)"
              R"("normalizedUrl":"https://www.twitch.tv/nobody"},"isLive":false,"variants":[],)"
              R"("message":"The channel is offline or has no public playable stream."})");
}

TEST_F(ResolveQualities, InvalidUrlStartsNothingAndLeavesTheSlot) {
    testing::FakeStreamlink fake("resolve-invalid");
    auto r = resolve("https://youtube.com/x");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "Unsupported URL. Use a twitch.tv/channel or kick.com/channel URL");
    EXPECT_TRUE(fake.runs().empty());
    EXPECT_FALSE(slot_id());
}

TEST_F(ResolveQualities, MissingStreamlinkIsADependencyError) {
    testing::TempDir empty("resolve-missing");
    const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", empty.path().c_str(), 1);
    ::setenv("TARVO_STREAMLINK_PATH", (empty.path() / "nothing-here").c_str(), 1);
    auto r = resolve("https://kick.com/somebody");
    ::setenv("PATH", saved_path.c_str(), 1);
    ::unsetenv("TARVO_STREAMLINK_PATH");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "Required dependency is missing: streamlink");
    EXPECT_FALSE(slot_id());
}

TEST_F(ResolveQualities, CancelKillsTheRunningStreamlink) {
    testing::FakeStreamlink fake("resolve-cancel", {{"json", {{"mode", "live"}, {"delay_ms", 30000}}}});
    std::optional<Result<QualityResolution>> answer;
    auto task = start("https://www.twitch.tv/slowpoke", answer);
    const auto runs = fake.wait_for_runs(1);
    ASSERT_EQ(runs.size(), 1u);
    const pid_t pid = runs[0]["pid"].get<int>();
    EXPECT_TRUE(slot_id());
    cancel();
    task.join_blocking();
    ASSERT_TRUE(answer);
    ASSERT_FALSE(answer->ok());
    EXPECT_EQ(answer->error().display(), "The requested operation was canceled");
    EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped before the answer
    EXPECT_FALSE(slot_id());
}

TEST_F(ResolveQualities, NewerResolutionCancelsTheOlderAndKeepsItsOwnSignal) {
    testing::FakeStreamlink fake("resolve-newer", {{"json", {{"mode", "live"}, {"delay_ms", 30000}}}});
    std::optional<Result<QualityResolution>> first, second;
    auto first_task = start("https://www.twitch.tv/first", first);
    const auto first_runs = fake.wait_for_runs(1);
    ASSERT_EQ(first_runs.size(), 1u);
    const auto first_id = slot_id();
    ASSERT_TRUE(first_id);

    auto second_task = start("https://www.twitch.tv/second", second);
    first_task.join_blocking();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->error().kind(), ErrorKind::Canceled);
    EXPECT_TRUE(testing::wait_until_gone(first_runs[0]["pid"].get<int>()));
    // The first, tidying up, left the second's signal in the slot.
    const auto second_id = slot_id();
    ASSERT_TRUE(second_id);
    EXPECT_NE(*second_id, *first_id);
    EXPECT_FALSE(second_task.finished());

    cancel();
    second_task.join_blocking();
    EXPECT_EQ(second->error().kind(), ErrorKind::Canceled);
    EXPECT_FALSE(slot_id());
}

TEST_F(ResolveQualities, NewerResolutionRunsNormallyAfterCancelingTheOlder) {
    testing::FakeStreamlink fake(
        "resolve-newer-fast",
        {{"json", {{"mode", "live"}, {"by_url", {{"https://www.twitch.tv/slow", {{"delay_ms", 30000}}}}}}}});
    std::optional<Result<QualityResolution>> first;
    auto first_task = start("https://www.twitch.tv/slow", first);
    ASSERT_EQ(fake.wait_for_runs(1).size(), 1u);
    auto second = resolve("https://www.twitch.tv/fast");
    first_task.join_blocking();
    EXPECT_EQ(first->error().kind(), ErrorKind::Canceled);
    ASSERT_TRUE(second.ok());
    EXPECT_TRUE(second->is_live);
    EXPECT_FALSE(slot_id());
}

TEST_F(ResolveQualities, CancelWithNothingRunningChangesNothing) {
    cancel();
    EXPECT_FALSE(slot_id());
}

}  // namespace
}  // namespace tarvo
