// Recordings with Debian's real streamlink against a live HLS origin on 127.0.0.1: a plain
// recording, an outage, a short outage streamlink rides out, a stalled playlist, an ended one, an offline channel with a reconnection limit, and
// a user config at a path streamlink calls deprecated. The timeline must hold the recording's
// wall-clock time once: media plus gaps, never a moment twice.
#include "e2e/support/live_origin.hpp"
#include "e2e/support/recording_flow_names.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <set>

namespace tarvo {
namespace {

using namespace recording_flow;
using testing::DriverOptions;
using testing::json;
using testing::LiveOrigin;
using Clock = std::chrono::steady_clock;

std::string output_of(const std::string& command) {
    std::string text;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return text;
    char chunk[256];
    while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) text += chunk;
    ::pclose(pipe);
    return text;
}

double media_seconds(const fs::path& file) {
    const std::string text =
        output_of("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + file.string() + "'");
    return text.empty() ? -1.0 : std::stod(text);
}

// A digest of a segment's first picture.
std::string first_picture(const fs::path& file) {
    return output_of("ffmpeg -v error -i '" + file.string() + "' -frames:v 1 -f md5 - 2>/dev/null");
}

DriverOptions with_origin(const LiveOrigin& origin, const std::optional<fs::path>& home = std::nullopt) {
    DriverOptions options;
    options.env = {{"TARVO_STREAMLINK_PATH", origin.streamlink().string()}};
    if (home) options.env["HOME"] = home->string();
    return options;
}

struct Timeline {
    std::int64_t media_ms = 0;
    std::int64_t gaps_ms = 0;
    std::size_t gaps = 0;
};

Timeline timeline_of(const json& snapshot) {
    Timeline t;
    for (const auto& s : snapshot["segments"]) t.media_ms += s["durationMs"].get<std::int64_t>();
    for (const auto& g : snapshot["gaps"]) {
        t.gaps_ms += g["endTimeMs"].get<std::int64_t>() - g["startTimeMs"].get<std::int64_t>();
        ++t.gaps;
    }
    return t;
}

std::int64_t ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

// Records while the origin goes through `down` for `outage`, then comes back: the recording
// must reconnect after it, with gaps that hold the time lost.
struct OutageRun {
    // The project's folder lives as long as the run.
    std::shared_ptr<TempDir> storage;
    json stopped;
    json snapshot;
    std::int64_t wall_ms = 0;
    fs::path folder;
};

OutageRun record_through(const std::string& name, const std::string& down, std::chrono::seconds outage) {
    LiveOrigin origin(name);
    OutageRun run;
    run.storage = std::make_shared<TempDir>(name + "-storage");
    HeadlessDriver driver(with_origin(origin));
    auto started = driver.call("start_recording", testing::start_args(run.storage->path(), name));
    if (!started.ok) throw std::runtime_error(started.error);
    const auto began = Clock::now();
    run.folder = fs::path(started.value["project"]["recordingPath"].get<std::string>()).parent_path();
    if (!driver.wait_for(testing::events_at_least("segment-completed", 2), 90s)) {
        throw std::runtime_error("no segment before the outage: " + driver.stderr_text());
    }
    origin.set_mode(down);
    std::this_thread::sleep_for(outage);
    origin.set_mode("live");
    if (!driver.wait_for(testing::status_reached("recording", "Stream reconnected"), 150s)) {
        throw std::runtime_error("no reconnect: " + driver.stderr_text());
    }
    const std::size_t done = testing::count_events(driver.lines(), "segment-completed");
    if (!driver.wait_for(testing::events_at_least("segment-completed", done + 1), 60s)) {
        throw std::runtime_error("no segment after the reconnect: " + driver.stderr_text());
    }
    run.wall_ms = ms_between(began, Clock::now());
    auto stopped = driver.call("stop_recording", json::object(), 60s);
    if (!stopped.ok) throw std::runtime_error(stopped.error);
    run.stopped = stopped.value;
    run.snapshot = driver.call("get_project_snapshot").value;
    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
    return run;
}

// Media, gaps and the wall-clock span, for the log of the run.
void tell(const char* name, const Timeline& t, std::int64_t wall_ms) {
    std::printf("%s: media %lld ms + gaps %lld ms (%zu) = %lld ms, wall clock %lld ms\n", name,
                static_cast<long long>(t.media_ms), static_cast<long long>(t.gaps_ms), t.gaps,
                static_cast<long long>(t.media_ms + t.gaps_ms), static_cast<long long>(wall_ms));
}

// No two segments begin with the same picture, and every row names a file and every file a row.
void expect_each_moment_once(const OutageRun& run) {
    std::set<std::string> rows;
    std::map<std::string, std::string> seen;
    for (const auto& s : run.snapshot["segments"]) {
        const std::string path = s["filePath"].get<std::string>();
        rows.insert(fs::path(path).filename().string());
        const std::string picture = first_picture(run.folder / path);
        EXPECT_FALSE(picture.empty()) << path;
        const auto [at, fresh] = seen.emplace(picture, path);
        EXPECT_TRUE(fresh) << path << " repeats the footage of " << at->second;
    }
    EXPECT_EQ(rows, testing::segment_files(run.folder / "recording"));
}

TEST(RealStreamlink, APlainRecordingIsItsSegmentsAndNothingElse) {
    LiveOrigin origin("sl-plain");
    TempDir storage("sl-plain-storage");
    HeadlessDriver driver(with_origin(origin));
    auto started = driver.call("start_recording", testing::start_args(storage.path(), "Plain"));
    ASSERT_TRUE(started.ok) << started.error;
    const fs::path folder(fs::path(started.value["project"]["recordingPath"].get<std::string>()).parent_path());
    ASSERT_TRUE(driver.wait_for(testing::events_at_least("segment-completed", 1), 90s)) << driver.stderr_text();
    std::this_thread::sleep_for(60s);
    auto stopped = driver.call("stop_recording", json::object(), 60s);
    ASSERT_TRUE(stopped.ok) << stopped.error;
    EXPECT_EQ(stopped.value["project"]["status"], "stopped");
    EXPECT_EQ(stopped.value["gaps"], json::array());
    EXPECT_EQ(origin.captures().size(), 1u);

    const json built = testing::wait_for_build(driver);
    ASSERT_EQ(built["event"], "master-completed") << built.dump() << driver.stderr_text();
    const json snapshot = driver.call("get_project_snapshot").value;
    std::set<std::string> rows;
    for (const auto& s : snapshot["segments"]) rows.insert(fs::path(s["filePath"].get<std::string>()).filename().string());
    EXPECT_EQ(rows, testing::segment_files(folder / "recording"));
    const Timeline t = timeline_of(snapshot);
    EXPECT_GE(t.media_ms, 60000);
    const double full = media_seconds(built["payload"]["outputPath"].get<std::string>());
    EXPECT_NEAR(full, t.media_ms / 1000.0, 1.0);
    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
}

// Nothing listens for a minute: streamlink gives up, the recording reconnects once the origin
// is back, and the minute is on the timeline as gaps.
TEST(RealStreamlink, AMinuteOutageIsOnTheTimeline) {
    const OutageRun run = record_through("sl-outage", "refuse", 60s);
    EXPECT_EQ(run.stopped["project"]["status"], "stopped");
    const Timeline t = timeline_of(run.snapshot);
    tell("outage", t, run.wall_ms);
    EXPECT_GE(t.gaps, 1u);
    EXPECT_GE(t.gaps_ms, 45000) << run.snapshot["gaps"].dump();
    EXPECT_NEAR(static_cast<double>(t.media_ms + t.gaps_ms), static_cast<double>(run.wall_ms), 15000.0)
        << "media " << t.media_ms << " ms, gaps " << t.gaps_ms << " ms";
    expect_each_moment_once(run);
}

// Nothing listens for 20 s, less than streamlink's read timeout: it keeps asking, and goes on
// where the live window has moved to once the origin is back. The same attempt records on,
// and the footage it skipped is one gap between two segments, not lost time.
TEST(RealStreamlink, AShortOutageIsAGapOfTheFootageSkipped) {
    LiveOrigin origin("sl-short");
    TempDir storage("sl-short-storage");
    HeadlessDriver driver(with_origin(origin));
    auto started = driver.call("start_recording", testing::start_args(storage.path(), "Short"));
    ASSERT_TRUE(started.ok) << started.error;
    const auto began = Clock::now();
    ASSERT_TRUE(driver.wait_for(testing::events_at_least("segment-completed", 2), 90s)) << driver.stderr_text();
    origin.set_mode("refuse");
    std::this_thread::sleep_for(20s);
    origin.set_mode("live");
    const std::size_t done = testing::count_events(driver.lines(), "segment-completed");
    ASSERT_TRUE(driver.wait_for(testing::events_at_least("segment-completed", done + 3), 60s)) << driver.stderr_text();
    const std::int64_t wall_ms = ms_between(began, Clock::now());
    auto stopped = driver.call("stop_recording", json::object(), 60s);
    ASSERT_TRUE(stopped.ok) << stopped.error;
    EXPECT_EQ(stopped.value["project"]["status"], "stopped");
    EXPECT_EQ(origin.captures().size(), 1u) << "the attempt went on";

    OutageRun run;
    run.snapshot = driver.call("get_project_snapshot").value;
    run.folder = fs::path(started.value["project"]["recordingPath"].get<std::string>()).parent_path();
    const Timeline t = timeline_of(run.snapshot);
    tell("short outage", t, wall_ms);
    // The origin's window is 12 s: about 8 s of the 20 went by unseen.
    ASSERT_EQ(t.gaps, 1u) << run.snapshot["gaps"].dump();
    EXPECT_GE(t.gaps_ms, 5000);
    EXPECT_LE(t.gaps_ms, 21000);
    // Streamlink starts 6 s behind the live edge and ends 12 s behind it after the outage.
    EXPECT_NEAR(static_cast<double>(t.media_ms + t.gaps_ms), static_cast<double>(wall_ms), 10000.0);
    const json& gap = run.snapshot["gaps"][0];
    std::set<std::int64_t> ends, starts;
    for (const auto& s : run.snapshot["segments"]) {
        const std::int64_t start = s["timelineStartMs"].get<std::int64_t>();
        starts.insert(start);
        ends.insert(start + s["durationMs"].get<std::int64_t>());
    }
    EXPECT_TRUE(ends.contains(gap["startTimeMs"].get<std::int64_t>())) << "after a segment";
    EXPECT_TRUE(starts.contains(gap["endTimeMs"].get<std::int64_t>())) << "before a segment";
    expect_each_moment_once(run);
    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
}

// The playlist stops moving for 75 s: streamlink times out, and the next attempt starts at a
// live edge that was recorded already. Nothing is recorded twice, and the stall is a gap.
TEST(RealStreamlink, AStalledPlaylistRecordsNothingTwice) {
    const OutageRun run = record_through("sl-stall", "stalled", 75s);
    EXPECT_EQ(run.stopped["project"]["status"], "stopped");
    const Timeline t = timeline_of(run.snapshot);
    tell("stall", t, run.wall_ms);
    EXPECT_GE(t.gaps_ms, 45000) << run.snapshot["gaps"].dump();
    EXPECT_NEAR(static_cast<double>(t.media_ms + t.gaps_ms), static_cast<double>(run.wall_ms), 15000.0)
        << "media " << t.media_ms << " ms, gaps " << t.gaps_ms << " ms";
    expect_each_moment_once(run);
}

// The broadcast ends: the playlist gets its end mark and stays served. Every attempt after it
// is handed the whole last window again, and none of it is recorded twice.
TEST(RealStreamlink, AnEndedPlaylistIsRecordedOnce) {
    LiveOrigin origin("sl-ended");
    TempDir storage("sl-ended-storage");
    HeadlessDriver driver(with_origin(origin));
    auto started = driver.call("start_recording", testing::start_args(storage.path(), "Ended"));
    ASSERT_TRUE(started.ok) << started.error;
    ASSERT_TRUE(driver.wait_for(testing::events_at_least("segment-completed", 2), 90s)) << driver.stderr_text();
    origin.set_mode("ended");
    const auto deadline = Clock::now() + 90s;
    while (origin.captures().size() < 3 && Clock::now() < deadline) std::this_thread::sleep_for(200ms);
    ASSERT_GE(origin.captures().size(), 3u) << driver.stderr_text();
    // The third attempt has had its window by now.
    std::this_thread::sleep_for(3s);
    auto stopped = driver.call("stop_recording", json::object(), 60s);
    ASSERT_TRUE(stopped.ok) << stopped.error;
    EXPECT_EQ(stopped.value["project"]["status"], "stopped");

    OutageRun run;
    run.snapshot = driver.call("get_project_snapshot").value;
    run.folder = fs::path(started.value["project"]["recordingPath"].get<std::string>()).parent_path();
    expect_each_moment_once(run);
    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
}

// An offline channel with one reconnect allowed: each attempt gives up after its retries, and
// the recording fails with the last attempt's words after two.
TEST(RealStreamlink, AnOfflineChannelFailsAtItsReconnectionLimit) {
    LiveOrigin origin("sl-offline");
    origin.set_mode("offline");
    TempDir storage("sl-offline-storage");
    HeadlessDriver driver(with_origin(origin));
    auto started = driver.call("start_recording", testing::start_args(storage.path(), "Offline", {{"maxRetries", 1}}));
    ASSERT_TRUE(started.ok) << started.error;
    ASSERT_TRUE(driver.wait_for(testing::status_reached("failed"), 240s)) << driver.stderr_text();
    const auto runs = origin.captures();
    EXPECT_EQ(runs.size(), 2u) << ::testing::PrintToString(runs);
    for (const auto& run : runs) EXPECT_NE(run.find("--retry-max"), std::string::npos) << run;
    json last;
    for (const auto& line : driver.lines()) {
        if (testing::is_event(line, "recording-update")) last = line["payload"];
    }
    ASSERT_EQ(last["status"], "failed") << last.dump();
    const std::string message = last["message"].get<std::string>();
    EXPECT_NE(message.find("No playable streams found on this URL"), std::string::npos) << message;
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(origin.captures().size(), 2u) << "no attempt after the limit";
    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
}

// A user config at ~/.streamlinkrc: streamlink warns on standard error with every answer, and
// the answer on standard output is what the user hears.
TEST(RealStreamlink, ADeprecatedConfigFileDoesNotHideTheAnswer) {
    LiveOrigin origin("sl-config");
    TempDir home("sl-config-home");
    std::ofstream(home / ".streamlinkrc") << "loglevel=info\n";
    HeadlessDriver driver(with_origin(origin, home.path()));

    auto live = driver.call("resolve_qualities", {{"sourceUrl", "https://www.twitch.tv/somechannel"}}, 60s);
    ASSERT_TRUE(live.ok) << live.error;
    EXPECT_EQ(live.value["isLive"], true);

    origin.set_mode("offline");
    auto offline = driver.call("resolve_qualities", {{"sourceUrl", "https://www.twitch.tv/somechannel"}}, 60s);
    ASSERT_TRUE(offline.ok) << offline.error;
    EXPECT_EQ(offline.value["isLive"], false);
    EXPECT_EQ(offline.value["message"], "The channel is offline or has no public playable stream.");

    origin.set_mode("404");
    auto missing = driver.call("resolve_qualities", {{"sourceUrl", "https://www.twitch.tv/somechannel"}}, 60s);
    EXPECT_FALSE(missing.ok);
    EXPECT_NE(missing.error.find("404"), std::string::npos) << missing.error;
    EXPECT_EQ(missing.error.find("Deprecation"), std::string::npos) << missing.error;
    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
}

}  // namespace
}  // namespace tarvo
