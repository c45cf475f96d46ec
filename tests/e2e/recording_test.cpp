// Recordings through the headless driver, with the stand-in streamlink streaming a
// generated H.264/AAC MPEG-TS in real time (a keyframe every 2 s, as live streams have)
// into the real FFmpeg segmenter, measured by the real FFprobe.
#include "e2e/support/headless_driver.hpp"
#include "e2e/support/recording_helpers.hpp"
#include "preview/support/raw_http.hpp"
#include "support/fake_streamlink.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DriverOptions;
using testing::FakeStreamlink;
using testing::HeadlessDriver;
using testing::json;
using testing::TempDir;

const std::vector<std::string> kSeries = {"recording-update", "recording-elapsed", "disk-usage-changed"};

// The recording's own events: the full recording queued when it ends reports separately.
std::vector<std::string> event_names(const std::vector<json>& lines) {
    std::vector<std::string> names;
    for (const auto& line : lines) {
        if (!line.contains("event")) continue;
        const std::string name = line["event"].get<std::string>();
        if (name.rfind("master-", 0) != 0) names.push_back(name);
    }
    return names;
}

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

std::vector<json> events_named(const std::vector<json>& lines, std::string_view name) {
    std::vector<json> found;
    for (const auto& line : lines) {
        if (testing::is_event(line, name)) found.push_back(line["payload"]);
    }
    return found;
}

std::vector<std::string> segmenter_arguments(const fs::path& recording) {
    return {"-hide_banner", "-loglevel", "warning", "-y", "-fflags", "+genpts+discardcorrupt", "-i", "pipe:0",
            "-map", "0:v:0?", "-map", "0:a:0?", "-c", "copy", "-f", "hls", "-hls_time", "5", "-hls_list_size", "0",
            "-hls_playlist_type", "event", "-hls_flags",
            "append_list+independent_segments+program_date_time+temp_file", "-start_number", "0",
            "-hls_segment_filename", (recording / "segment_%06d.ts").string(), (recording / "live.m3u8").string()};
}

// A recording from its first segment to a stop in the middle of a segment: the folder, the
// events in order, the exact command lines, the logs, and the tail that FFmpeg still held
// in memory when the stop came.
TEST(Recording, RecordsIndexesAndStopsKeepingTheTail) {
    FakeStreamlink fake("rec-normal", {{"stream", {{"attempts", {{{"mode", "forever"}}}}}}});
    TempDir storage("rec-normal-storage");
    const fs::path location = storage.path() / "Tarvo Projects" / "nested";
    HeadlessDriver driver;

    auto started = driver.call("start_recording", testing::start_args(location, "Show: Day 1"));
    ASSERT_TRUE(started.ok) << started.error;
    const json& project = started.value["project"];
    EXPECT_EQ(project["status"], "ready");
    EXPECT_EQ(project["startedAtUtc"], nullptr);
    EXPECT_EQ(project["name"], "Show_ Day 1");
    EXPECT_EQ(project["platform"], "twitch");
    EXPECT_EQ(project["channelName"], "somechannel");
    EXPECT_EQ(project["sourceUrl"], testing::kChannelUrl);
    EXPECT_EQ(project["selectedQuality"], "best");
    EXPECT_EQ(started.value["previewKind"], "hls");
    EXPECT_EQ(started.value["segments"], json::array());
    EXPECT_EQ(started.value["elapsedMs"], 0);
    EXPECT_EQ(started.value["recoveredInterruptedRecording"], false);

    const fs::path folder = fs::canonical(location) / "Show_ Day 1";
    const fs::path recording = folder / "recording";
    EXPECT_EQ(project["recordingPath"], recording.string());
    for (const char* sub : {"recording", "thumbnails", "exports", "logs", "temp"}) {
        EXPECT_TRUE(fs::is_directory(folder / sub)) << sub;
    }
    EXPECT_TRUE(fs::is_regular_file(folder / "project.db"));
    const std::string project_json = testing::read_text(folder / "project.json");
    EXPECT_EQ(project_json.rfind("{\n  \"id\": ", 0), 0u) << project_json;
    EXPECT_EQ(json::parse(project_json), project);

    ASSERT_TRUE(driver.wait_for(testing::events_at_least("segment-completed", 1), 40s)) << driver.stderr_text();
    // The segment's event and the state series after it.
    ASSERT_TRUE(driver.wait_for(testing::events_at_least("disk-usage-changed", 3), 10s));

    // The exact command lines of both tools.
    const auto runs = fake.runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["argv"], json({"--stdout", "--retry-streams", "1", "--retry-max", "5", testing::kChannelUrl, "best"}));
    const auto segmenters = testing::processes_with_argument((recording / "live.m3u8").string());
    ASSERT_EQ(segmenters.size(), 1u);
    const std::vector<std::string> segmenter_argv(segmenters[0].argv.begin() + 1, segmenters[0].argv.end());
    EXPECT_EQ(segmenter_argv, segmenter_arguments(recording));
    EXPECT_EQ(fs::path(segmenters[0].argv[0]).filename(), "ffmpeg");
    const pid_t streamlink_pid = runs[0]["pid"].get<pid_t>();
    const pid_t segmenter_pid = segmenters[0].pid;

    // Events so far: "starting", "recording", then the first segment and a fresh state.
    auto lines = driver.lines();
    std::vector<std::string> expected = kSeries;
    expected.insert(expected.end(), kSeries.begin(), kSeries.end());
    expected.push_back("segment-completed");
    expected.insert(expected.end(), kSeries.begin(), kSeries.end());
    auto names = event_names(lines);
    names.resize(std::min(names.size(), expected.size()));
    EXPECT_EQ(names, expected);
    const auto updates = events_named(lines, "recording-update");
    ASSERT_GE(updates.size(), 3u);
    EXPECT_EQ(updates[0]["status"], "starting");
    EXPECT_EQ(updates[0]["message"], "Preparing the local recording pipeline");
    EXPECT_EQ(updates[0]["projectId"], project["id"]);
    EXPECT_EQ(updates[1]["status"], "recording");
    EXPECT_EQ(updates[1]["message"], "Recording locally");
    EXPECT_EQ(updates[2]["status"], "recording");
    EXPECT_EQ(updates[2]["message"], nullptr);

    const json first = events_named(lines, "segment-completed").at(0);
    EXPECT_EQ(first["filePath"], "recording/segment_000000.ts");
    EXPECT_EQ(first["sequenceNumber"], 0);
    EXPECT_EQ(first["timelineStartMs"], 0);
    // Cut at the keyframe after 5 s: about 6 s, as FFprobe measures it.
    EXPECT_GE(first["durationMs"].get<std::int64_t>(), 5500);
    EXPECT_LE(first["durationMs"].get<std::int64_t>(), 6500);
    EXPECT_EQ(first["fileSizeBytes"].get<std::uintmax_t>(), fs::file_size(recording / "segment_000000.ts"));
    EXPECT_EQ(first["status"], "complete");
    EXPECT_EQ(updates[2]["elapsedMs"], first["durationMs"]);
    EXPECT_EQ(updates[2]["diskUsageBytes"], first["fileSizeBytes"]);

    auto during = driver.call("get_project_snapshot");
    ASSERT_TRUE(during.ok) << during.error;
    EXPECT_EQ(during.value["project"]["status"], "recording");
    EXPECT_TRUE(during.value["project"]["startedAtUtc"].is_string());

    // Stop a second after a segment boundary, well inside the next segment (segments last
    // 4 to 6 s): FFmpeg holds that part in memory and must still write it out.
    ASSERT_TRUE(driver.wait_for(testing::events_at_least("segment-completed", 2), 30s));
    std::this_thread::sleep_for(1s);
    const std::size_t before_stop = testing::count_events(driver.lines(), "segment-completed");
    auto stopped = driver.call("stop_recording", json::object(), 30s);
    ASSERT_TRUE(stopped.ok) << stopped.error;
    EXPECT_EQ(stopped.value["project"]["status"], "stopped");
    EXPECT_TRUE(stopped.value["project"]["endedAtUtc"].is_string());

    lines = driver.lines();
    EXPECT_GE(testing::count_events(lines, "segment-completed"), before_stop + 1) << "the tail segment";
    const auto playlist = testing::playlist_entries(recording / "live.m3u8");
    EXPECT_NE(testing::read_text(recording / "live.m3u8").find("#EXT-X-ENDLIST"), std::string::npos);
    const auto on_disk = testing::segment_files(recording);
    EXPECT_EQ(on_disk.size(), playlist.size());
    std::set<std::string> indexed;
    for (const auto& segment : stopped.value["segments"]) indexed.insert(segment["filePath"].get<std::string>());
    for (const auto& name : on_disk) EXPECT_TRUE(indexed.contains("recording/" + name)) << name;
    EXPECT_EQ(indexed.size(), on_disk.size());
    for (const auto& entry : fs::directory_iterator(recording)) {
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    }

    // The last events are the final state, with no message for a recording that never failed.
    names = event_names(lines);
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()), kSeries);
    const json final_update = events_named(lines, "recording-update").back();
    EXPECT_EQ(final_update["status"], "stopped");
    EXPECT_EQ(final_update["message"], nullptr);
    EXPECT_EQ(final_update["elapsedMs"], stopped.value["elapsedMs"]);

    const auto sessions = testing::sql_rows(folder / "project.db", "SELECT * FROM recording_sessions");
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]["status"], "stopped");
    EXPECT_EQ(sessions[0]["process_exit_code"], nullptr);
    EXPECT_EQ(sessions[0]["error_message"], nullptr);
    EXPECT_TRUE(sessions[0]["ended_at_utc"].is_string());

    const auto recording_log = testing::log_entries(folder / "logs" / "recording.log");
    ASSERT_EQ(recording_log.size(), 2u);
    EXPECT_NE(recording_log[0].header.find("] Recording started"), std::string::npos);
    EXPECT_EQ(recording_log[0].text.rfind("Tarvo 0.1.11 Platform: twitch Quality: best streamlink: streamlink 5.2.1 "
                                          "ffmpeg: ffmpeg version ",
                                          0),
              0u)
        << recording_log[0].text;
    EXPECT_NE(recording_log[0].text.find(" ffprobe: ffprobe version "), std::string::npos);
    EXPECT_NE(recording_log[1].header.find("] Recording stopped"), std::string::npos);
    EXPECT_EQ(recording_log[1].text, "Stopped by user");
    const auto streamlink_log = testing::log_entries(folder / "logs" / "streamlink.log");
    ASSERT_EQ(streamlink_log.size(), 1u);
    EXPECT_NE(streamlink_log[0].text.find("[cli][info] Found matching plugin twitch for URL " +
                                          std::string(testing::kChannelUrl)),
              std::string::npos);
    EXPECT_EQ(testing::log_entries(folder / "logs" / "ffmpeg.log").size(), 1u);

    EXPECT_TRUE(testing::wait_until_gone(streamlink_pid, 5s));
    EXPECT_TRUE(testing::wait_until_gone(segmenter_pid, 5s));
    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
}

// A stream that drops once: "reconnecting" with its four events, the real 2-second wait,
// a gap on the timeline, and the next attempt's segments starting where the gap ends.
TEST(Recording, ReconnectsAfterTheWaitAndLeavesAGap) {
    FakeStreamlink fake("rec-reconnect",
                        {{"stream", {{"attempts", {{{"mode", "play"}, {"duration_ms", 9000}}, {{"mode", "forever"}}}}}}});
    TempDir storage("rec-reconnect-storage");
    HeadlessDriver driver;
    auto started = driver.call("start_recording", testing::start_args(storage.path(), "Reconnect"));
    ASSERT_TRUE(started.ok) << started.error;
    const fs::path folder(fs::path(started.value["project"]["recordingPath"].get<std::string>()).parent_path());

    ASSERT_TRUE(driver.wait_for(testing::events_at_least("reconnection-state", 1), 40s)) << driver.stderr_text();
    const auto reconnect_at = std::chrono::steady_clock::now();
    // Announced once the new attempt's first segment is indexed: the delay, a new Streamlink
    // and segmenter, a whole segment of real-time stream and its measuring, which on a busy
    // machine take many times their quiet length.
    ASSERT_TRUE(driver.wait_for(testing::status_reached("recording", "Stream reconnected"), 90s));
    EXPECT_GE(std::chrono::steady_clock::now() - reconnect_at, 1800ms) << "the first reconnect waits 2 s";

    auto lines = driver.lines();
    const json reconnecting = events_named(lines, "reconnection-state").at(0);
    EXPECT_EQ(reconnecting["status"], "reconnecting");
    EXPECT_EQ(reconnecting["message"], "Reconnect attempt 1 in 2 seconds");
    // The four events of the "reconnecting" series follow each other.
    auto names = event_names(lines);
    auto at = std::find(names.begin(), names.end(), "reconnection-state");
    ASSERT_GE(at - names.begin(), 3);
    EXPECT_EQ(std::vector<std::string>(at - 3, at), kSeries);

    // A segment of the second attempt. When the delay ends, the first attempt's tail is placed
    // before the gap is written, so what completes after "Stream reconnected" is the second
    // attempt's: the snapshot is read until a segment starts at or after the gap's end.
    auto has_segment_after_gap = [](const json& snapshot) {
        if (snapshot["gaps"].size() != 1u) return false;
        const std::int64_t end = snapshot["gaps"][0]["endTimeMs"].get<std::int64_t>();
        for (const auto& s : snapshot["segments"]) {
            if (s["timelineStartMs"].get<std::int64_t>() >= end) return true;
        }
        return false;
    };
    auto snapshot = driver.call("get_project_snapshot");
    for (std::size_t completed = testing::count_events(driver.lines(), "segment-completed");
         snapshot.ok && !has_segment_after_gap(snapshot.value);
         completed = testing::count_events(driver.lines(), "segment-completed")) {
        ASSERT_TRUE(driver.wait_for(testing::events_at_least("segment-completed", completed + 1), 40s));
        snapshot = driver.call("get_project_snapshot");
    }
    ASSERT_TRUE(snapshot.ok) << snapshot.error;
    ASSERT_EQ(snapshot.value["gaps"].size(), 1u);
    const json gap = snapshot.value["gaps"][0];
    EXPECT_EQ(gap["reason"], "stream disconnected during reconnection");
    const std::int64_t gap_start = gap["startTimeMs"].get<std::int64_t>();
    const std::int64_t gap_end = gap["endTimeMs"].get<std::int64_t>();
    EXPECT_GE(gap_end - gap_start, 1900);
    EXPECT_LT(gap_end - gap_start, 10000);

    // The first attempt (its tail included) ends where the gap starts; the next segment
    // starts where the gap ends. Numbers after an FFmpeg restart need not follow on.
    const auto& segments = snapshot.value["segments"];
    std::int64_t first_attempt_end = 0;
    const json* after_gap = nullptr;
    for (const auto& s : segments) {
        const std::int64_t start = s["timelineStartMs"].get<std::int64_t>();
        if (start < gap_start) first_attempt_end = std::max(first_attempt_end, start + s["durationMs"].get<std::int64_t>());
        if (start >= gap_end && (!after_gap || start < (*after_gap)["timelineStartMs"].get<std::int64_t>())) {
            after_gap = &s;
        }
    }
    EXPECT_EQ(first_attempt_end, gap_start);
    ASSERT_NE(after_gap, nullptr);
    EXPECT_EQ((*after_gap)["timelineStartMs"], gap_end);
    // Nine seconds of stream: both of the first attempt's segments were kept.
    EXPECT_GE(first_attempt_end, 8500);
    EXPECT_EQ(fake.runs().size(), 2u);

    auto stopped = driver.call("stop_recording", json::object(), 30s);
    ASSERT_TRUE(stopped.ok) << stopped.error;
    EXPECT_EQ(stopped.value["project"]["status"], "stopped");
    EXPECT_EQ(stopped.value["gaps"].size(), 1u);
    const auto sessions = testing::sql_rows(folder / "project.db", "SELECT * FROM recording_sessions");
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]["status"], "stopped");
    // Stopped while the stream was back: the ending is the user's stop. What Streamlink said
    // at the drop ("[cli][info] Found matching plugin ...") stays in its own log only.
    EXPECT_EQ(sessions[0]["process_exit_code"], nullptr);
    EXPECT_EQ(sessions[0]["error_message"], nullptr);
    EXPECT_EQ(testing::log_entries(folder / "logs" / "streamlink.log").size(), 2u);
    const auto recording_log = testing::log_entries(folder / "logs" / "recording.log");
    ASSERT_EQ(recording_log.size(), 2u);
    EXPECT_NE(recording_log[1].header.find("] Recording stopped"), std::string::npos) << recording_log[1].header;
    EXPECT_EQ(recording_log[1].text, "Stopped by user");
    const json final_update = events_named(driver.lines(), "recording-update").back();
    EXPECT_EQ(final_update["status"], "stopped");
    EXPECT_EQ(final_update["message"], nullptr);
    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
}

// The first attempt's tail is still being measured when the reconnect delay ends (FFprobe
// takes longer than the delay): the reconnect measures it too, places it, and only then writes
// the gap after it, so no segment lies on the gap.
TEST(Recording, AGapWaitsForATailStillBeingIndexed) {
    FakeStreamlink fake("rec-slow-probe",
                        {{"stream",
                          {{"attempts",
                            {{{"mode", "play"}, {"duration_ms", 9000}}, {{"mode", "fail"}, {"message", "error: gone"}}}}}}});
    const fs::path slow_probe = fake.folder() / "ffprobe";
    testing::write_script(slow_probe,
                          "#!/bin/sh\ncase \"$*\" in *packet=*) sleep 3 ;; esac\nexec /usr/bin/ffprobe \"$@\"\n");
    TempDir storage("rec-slow-probe-storage");
    DriverOptions options;
    options.env = {{"TARVO_FFPROBE_PATH", slow_probe.string()}};
    HeadlessDriver driver(options);
    auto started =
        driver.call("start_recording", testing::start_args(storage.path(), "Slow Probe", {{"maxRetries", 1}}));
    ASSERT_TRUE(started.ok) << started.error;
    ASSERT_TRUE(driver.wait_for(testing::status_reached("failed"), 60s)) << driver.stderr_text();

    auto snapshot = driver.call("get_project_snapshot");
    ASSERT_TRUE(snapshot.ok) << snapshot.error;
    ASSERT_EQ(snapshot.value["gaps"].size(), 1u);
    const std::int64_t gap_start = snapshot.value["gaps"][0]["startTimeMs"].get<std::int64_t>();
    const std::int64_t gap_end = snapshot.value["gaps"][0]["endTimeMs"].get<std::int64_t>();
    const auto& segments = snapshot.value["segments"];
    ASSERT_EQ(segments.size(), 2u) << segments.dump();
    std::int64_t recorded_end = 0;
    for (const auto& segment : segments) {
        const std::int64_t start = segment["timelineStartMs"].get<std::int64_t>();
        const std::int64_t end = start + segment["durationMs"].get<std::int64_t>();
        EXPECT_TRUE(end <= gap_start || start >= gap_end) << segment.dump() << " on the gap " << gap_start << "-" << gap_end;
        recorded_end = std::max(recorded_end, end);
    }
    EXPECT_EQ(gap_start, recorded_end);
    EXPECT_GE(recorded_end, 8500);
    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
}

// Every attempt fails with a line that carries a signed address: after the allowed
// reconnect the recording fails, the address never reaches a log, a row or an event
// unredacted, and with no segment no full recording is queued.
TEST(Recording, FailsWhenRetriesAreUsedUpAndRedactsSignedAddresses) {
    const std::string secret_line =
        "error: Unable to open URL: https://usher.example.invalid/api/channel/hls/x.m3u8?sig=0123secret&token=topsecret";
    FakeStreamlink fake("rec-fail",
                        {{"stream", {{"attempts", {{{"mode", "fail"}, {"message", secret_line}, {"exit", 1}}}}}}});
    TempDir storage("rec-fail-storage");
    HeadlessDriver driver;
    auto started = driver.call("start_recording", testing::start_args(storage.path(), "Offline", {{"maxRetries", 1}}));
    ASSERT_TRUE(started.ok) << started.error;
    const fs::path folder(fs::path(started.value["project"]["recordingPath"].get<std::string>()).parent_path());

    ASSERT_TRUE(driver.wait_for(testing::status_reached("failed"), 30s)) << driver.stderr_text();
    EXPECT_EQ(fake.runs().size(), 2u) << "the first attempt and one reconnect";

    const std::string redacted = "error: Unable to open URL: https://usher.example.invalid/api/channel/hls/x.m3u8?<redacted>";
    const json final_update = events_named(driver.lines(), "recording-update").back();
    EXPECT_EQ(final_update["status"], "failed");
    const std::string message = final_update["message"].get<std::string>();
    EXPECT_NE(message.find(redacted), std::string::npos) << message;

    auto snapshot = driver.call("get_project_snapshot");
    ASSERT_TRUE(snapshot.ok) << snapshot.error;
    EXPECT_EQ(snapshot.value["project"]["status"], "failed");
    EXPECT_EQ(snapshot.value["masterRecording"], nullptr);
    EXPECT_EQ(snapshot.value["segments"], json::array());
    EXPECT_EQ(snapshot.value["gaps"].size(), 1u);

    const auto sessions = testing::sql_rows(folder / "project.db", "SELECT * FROM recording_sessions");
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]["status"], "failed");
    EXPECT_EQ(sessions[0]["process_exit_code"], 1);
    EXPECT_EQ(sessions[0]["error_message"], message);
    const auto streamlink_log = testing::log_entries(folder / "logs" / "streamlink.log");
    ASSERT_EQ(streamlink_log.size(), 2u);
    EXPECT_NE(streamlink_log[0].text.find(redacted), std::string::npos) << streamlink_log[0].text;
    const auto recording_log = testing::log_entries(folder / "logs" / "recording.log");
    ASSERT_EQ(recording_log.size(), 2u);
    EXPECT_EQ(recording_log[1].text, message);

    // No byte of the secret anywhere: files of the project (its database included), the
    // driver's output and its console log.
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        const std::string text = testing::read_text(entry.path());
        EXPECT_EQ(text.find("topsecret"), std::string::npos) << entry.path();
        EXPECT_EQ(text.find("0123secret"), std::string::npos) << entry.path();
    }
    for (const auto& line : driver.lines()) EXPECT_EQ(line.dump().find("topsecret"), std::string::npos);

    // The job is still in its slot, ended: stopping it answers at once and keeps "failed".
    auto stopped = driver.call("stop_recording");
    ASSERT_TRUE(stopped.ok) << stopped.error;
    EXPECT_EQ(stopped.value["project"]["status"], "failed");
    EXPECT_EQ(driver.finish(), 0);
    EXPECT_EQ(driver.stderr_text().find("topsecret"), std::string::npos);
    EXPECT_EQ(driver.stderr_text().find("could not queue full recording finalization"), std::string::npos);
}

// Stopped while it waits to reconnect: the wait is cut short, no gap is written for it,
// and the session keeps the result of the attempt that failed before it.
TEST(Recording, StoppingDuringAReconnectWaitWritesNoGap) {
    FakeStreamlink fake("rec-stop-wait",
                        {{"stream", {{"attempts", {{{"mode", "fail"}, {"message", "error: No playable streams"}}}}}}});
    TempDir storage("rec-stop-wait-storage");
    HeadlessDriver driver;
    auto started = driver.call("start_recording", testing::start_args(storage.path(), "Waiting"));
    ASSERT_TRUE(started.ok) << started.error;
    ASSERT_TRUE(driver.wait_for(testing::events_at_least("reconnection-state", 1), 20s)) << driver.stderr_text();
    auto stopped = driver.call("stop_recording", json::object(), 30s);
    ASSERT_TRUE(stopped.ok) << stopped.error;
    EXPECT_EQ(stopped.value["project"]["status"], "stopped");
    EXPECT_EQ(stopped.value["gaps"], json::array());
    const fs::path folder(fs::path(stopped.value["project"]["recordingPath"].get<std::string>()).parent_path());
    const auto sessions = testing::sql_rows(folder / "project.db", "SELECT * FROM recording_sessions");
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]["status"], "stopped");
    EXPECT_EQ(sessions[0]["process_exit_code"], 1);
    // The attempt's message: Streamlink's line, since nothing reached FFmpeg (which may have
    // seen the end of its empty input and said so before it was ended).
    const std::string error = sessions[0]["error_message"].get<std::string>();
    EXPECT_NE(error.find("error: No playable streams"), std::string::npos) << error;
    EXPECT_EQ(testing::log_entries(folder / "logs" / "recording.log").at(1).text, error);
    const json final_update = events_named(driver.lines(), "recording-update").back();
    EXPECT_EQ(final_update["status"], "stopped");
    EXPECT_EQ(final_update["message"], error);
    EXPECT_EQ(fake.runs().size(), 1u);
    EXPECT_EQ(driver.finish(), 0);
}

// A stop sent right behind the start, while the start is still creating its project and has
// no job in the slot yet: the stop waits for the start, then ends the recording it began, and
// says so. Nothing records on unseen.
TEST(Recording, AStopSentRightAfterTheStartEndsThatRecording) {
    FakeStreamlink fake("rec-pipelined", {{"stream", {{"attempts", {{{"mode", "forever"}}}}}}});
    TempDir storage("rec-pipelined-storage");
    HeadlessDriver driver;
    const std::int64_t start = driver.send("start_recording", testing::start_args(storage.path(), "Quick"));
    const std::int64_t stop = driver.send("stop_recording");
    auto started = driver.wait_answer(start, 30s);
    ASSERT_TRUE(started.ok) << started.error;
    auto stopped = driver.wait_answer(stop, 30s);
    ASSERT_TRUE(stopped.ok) << stopped.error;
    EXPECT_EQ(stopped.value["project"]["id"], started.value["project"]["id"]);
    EXPECT_EQ(stopped.value["project"]["status"], "stopped");

    const fs::path folder = storage.path() / "Quick";
    EXPECT_EQ(testing::sql_rows(folder / "project.db", "SELECT status FROM projects").at(0)["status"], "stopped");
    const auto sessions = testing::sql_rows(folder / "project.db", "SELECT status FROM recording_sessions");
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]["status"], "stopped");
    for (const auto& run : fake.runs()) EXPECT_TRUE(testing::wait_until_gone(run["pid"].get<pid_t>()));
    EXPECT_TRUE(testing::processes_with_argument((folder / "recording" / "live.m3u8").string()).empty());
    EXPECT_EQ(testing::events_named_count(driver.lines(), "recording-update", "stopped"), 1u);
    EXPECT_EQ(driver.call("stop_recording").error, "There is no active recording");
    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
}

TEST(Recording, RefusesBadRequestsBeforeCreatingAnything) {
    TempDir storage("rec-refuse-storage");
    const fs::path location = storage.path() / "store";
    HeadlessDriver driver;
    struct Case {
        json extra;
        std::string error;
    };
    const Case cases[] = {
        {{{"quality", "-best"}}, "The selected stream quality is not valid"},
        {{{"quality", ""}}, "The selected stream quality is not valid"},
        {{{"quality", std::string(81, 'a')}}, "The selected stream quality is not valid"},
        {{{"quality", "best quality"}}, "The selected stream quality is not valid"},
        {{{"mockSourcePath", ""}, {"sourceUrl", "not a url"}}, "Local mock capture is disabled in production builds"},
        {{{"mockSourcePath", "/tmp/source.ts"}}, "Local mock capture is disabled in production builds"},
        {{{"maxRetries", -1}},
         "invalid args `request` for command `start_recording`: invalid value: integer `-1`, expected u32"},
    };
    for (const Case& c : cases) {
        auto answer = driver.call("start_recording", testing::start_args(location, "Show", c.extra));
        EXPECT_FALSE(answer.ok) << c.extra.dump();
        EXPECT_EQ(answer.error, c.error) << c.extra.dump();
    }
    EXPECT_FALSE(fs::exists(location));

    // A name that cleans to nothing: the storage folder is made, nothing in it.
    auto blank = driver.call("start_recording", testing::start_args(location, " .. "));
    EXPECT_EQ(blank.error, "Project name must contain at least one valid character");
    EXPECT_TRUE(fs::is_directory(location));
    EXPECT_TRUE(fs::is_empty(location));
    auto open = driver.call("get_project_snapshot");
    EXPECT_EQ(open.error, "Project is not open");
    EXPECT_EQ(driver.finish(), 0);
}

// A second start while one records is refused before it makes or replaces anything: no
// further project folder, the running recording's project stays open (a marker goes into its
// database, its preview keeps playing), and stopping answers with that project.
TEST(Recording, ASecondStartIsRefusedAndChangesNothing) {
    FakeStreamlink fake("rec-second", {{"stream", {{"attempts", {{{"mode", "forever"}}}}}}});
    TempDir storage("rec-second-storage");
    HeadlessDriver driver;
    auto first = driver.call("start_recording", testing::start_args(storage.path(), "Show"));
    ASSERT_TRUE(first.ok) << first.error;
    ASSERT_TRUE(driver.wait_for(testing::status_reached("recording"), 20s));
    // "recording" is announced just before the capture's Streamlink starts; a stop that came
    // sooner would end the recording before Streamlink ever ran (and was counted).
    ASSERT_EQ(fake.wait_for_runs(1).size(), 1u);
    // Its playlist exists once the first segment is done: the preview has something to serve.
    ASSERT_TRUE(driver.wait_for(testing::events_at_least("segment-completed", 1), 40s)) << driver.stderr_text();
    const json first_project = first.value["project"];

    const TempDir other_storage("rec-second-other");
    const fs::path other_location = other_storage.path() / "elsewhere";
    for (const fs::path& location : {storage.path(), other_location}) {
        auto second = driver.call("start_recording", testing::start_args(location, "Show"));
        EXPECT_FALSE(second.ok);
        EXPECT_EQ(second.error, "A recording is already active");
    }
    EXPECT_EQ(names_in(storage.path()), std::set<std::string>{"Show"});
    EXPECT_FALSE(fs::exists(other_location));

    auto open = driver.call("get_project_snapshot");
    ASSERT_TRUE(open.ok) << open.error;
    EXPECT_EQ(open.value["project"]["id"], first_project["id"]);
    EXPECT_EQ(open.value["project"]["status"], "recording");
    EXPECT_EQ(open.value["previewUrl"], first.value["previewUrl"]);
    const std::string preview = open.value["previewUrl"].get<std::string>();
    const std::size_t path_at = preview.find('/', 7);
    const auto playlist = testing::http_request(testing::port_of(preview.substr(0, path_at)), "GET",
                                                preview.substr(path_at));
    EXPECT_EQ(playlist.status, 200) << playlist.body;

    auto marker = driver.call("add_marker", {{"request", {{"timestampMs", 0}, {"markerType", "marker"},
                                                            {"priority", 1}, {"text", "kept"}}}});
    ASSERT_TRUE(marker.ok) << marker.error;
    const fs::path first_folder = storage.path() / "Show";
    EXPECT_EQ(testing::sql_rows(first_folder / "project.db", "SELECT text FROM markers").size(), 1u);

    auto stopped = driver.call("stop_recording", json::object(), 30s);
    ASSERT_TRUE(stopped.ok) << stopped.error;
    EXPECT_EQ(stopped.value["project"]["id"], first_project["id"]);
    EXPECT_EQ(stopped.value["project"]["status"], "stopped");
    EXPECT_EQ(stopped.value["markers"].size(), 1u);
    EXPECT_EQ(testing::sql_rows(first_folder / "project.db", "SELECT status FROM projects")[0]["status"], "stopped");
    EXPECT_EQ(fake.runs().size(), 1u);
    auto again = driver.call("stop_recording");
    EXPECT_EQ(again.error, "There is no active recording");

    // With nothing recording, the next start goes ahead as usual, numbered beside the first.
    auto next = driver.call("start_recording", testing::start_args(storage.path(), "Show"));
    ASSERT_TRUE(next.ok) << next.error;
    EXPECT_EQ(names_in(storage.path()), (std::set<std::string>{"Show", "Show (2)"}));
    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
}

// Mock fields other than the source path pass the command; every capture attempt then
// refuses them, with the usual reconnect wait and gap.
TEST(Recording, MockScenarioFailsEveryAttempt) {
    TempDir storage("rec-mock-storage");
    HeadlessDriver driver;
    auto started = driver.call("start_recording", testing::start_args(storage.path(), "Mock",
                                                                     {{"maxRetries", 1}, {"mockScenario", "drop"}}));
    ASSERT_TRUE(started.ok) << started.error;
    ASSERT_TRUE(driver.wait_for(testing::status_reached("failed"), 30s)) << driver.stderr_text();
    const json final_update = events_named(driver.lines(), "recording-update").back();
    EXPECT_EQ(final_update["message"], "Mock sources are disabled in production builds");
    auto snapshot = driver.call("get_project_snapshot");
    EXPECT_EQ(snapshot.value["gaps"].size(), 1u);
    EXPECT_EQ(driver.finish(), 0);
}

TEST(Recording, AMissingToolIsNamedAndMarksTheNewProjectFailed) {
    FakeStreamlink fake("rec-missing");
    TempDir storage("rec-missing-storage");
    TempDir empty_path("rec-missing-path");
    // Only Streamlink can be found.
    HeadlessDriver driver(DriverOptions{.env = {{"PATH", empty_path.path().string()},
                                                {"TARVO_FFMPEG_PATH", std::nullopt},
                                                {"TARVO_FFPROBE_PATH", std::nullopt}}});
    auto answer = driver.call("start_recording", testing::start_args(storage.path(), "Tools"));
    EXPECT_EQ(answer.error, "Required dependency is missing: ffmpeg");
    const auto rows = testing::sql_rows(storage.path() / "Tools" / "project.db", "SELECT * FROM projects");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["status"], "failed");
    EXPECT_TRUE(rows[0]["ended_at_utc"].is_string());
    EXPECT_EQ(driver.call("get_project_snapshot").value["project"]["status"], "failed");
    EXPECT_EQ(driver.call("stop_recording").error, "There is no active recording");
    EXPECT_TRUE(fake.runs().empty());
    EXPECT_EQ(driver.finish(), 0);
}

// Closing the program while it records: the exit clean-up stops the recording like
// stop_recording, so the session is closed, the tail kept and no child left.
TEST(Recording, TheExitCleanupStopsARunningRecording) {
    FakeStreamlink fake("rec-exit");
    fake.set_plan({{"stream", {{"attempts", {{{"mode", "forever"}, {"progress", fake.progress_path().string()}}}}}}});
    TempDir storage("rec-exit-storage");
    HeadlessDriver driver;
    auto started = driver.call("start_recording", testing::start_args(storage.path(), "Exit"));
    ASSERT_TRUE(started.ok) << started.error;
    const fs::path folder(fs::path(started.value["project"]["recordingPath"].get<std::string>()).parent_path());
    ASSERT_TRUE(driver.wait_for(testing::status_reached("recording"), 20s));
    // A few seconds of stream, all still in FFmpeg's memory (the first segment ends at about
    // 6 s). Counted in media sent, not in time since "recording": the stand-in's start-up
    // comes out of the latter, and under load it takes more than a second.
    ASSERT_TRUE(fake.wait_for_streamed(3s)) << driver.stderr_text();
    const pid_t streamlink_pid = fake.runs().at(0)["pid"].get<pid_t>();

    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
    EXPECT_TRUE(testing::process_gone(streamlink_pid));
    EXPECT_TRUE(testing::processes_with_argument((folder / "recording" / "live.m3u8").string()).empty());
    const auto projects = testing::sql_rows(folder / "project.db", "SELECT status, ended_at_utc FROM projects");
    EXPECT_EQ(projects.at(0)["status"], "stopped");
    EXPECT_TRUE(projects.at(0)["ended_at_utc"].is_string());
    EXPECT_EQ(testing::sql_rows(folder / "project.db", "SELECT status FROM recording_sessions").at(0)["status"],
              "stopped");
    const auto segments = testing::sql_rows(folder / "project.db", "SELECT duration_ms FROM segments");
    ASSERT_EQ(segments.size(), 1u) << "the tail, written when FFmpeg's input ended";
    EXPECT_GE(segments[0]["duration_ms"].get<std::int64_t>(), 2000);
    const auto recording_log = testing::log_entries(folder / "logs" / "recording.log");
    ASSERT_EQ(recording_log.size(), 2u);
    EXPECT_EQ(recording_log[1].text, "Stopped by user");
    EXPECT_EQ(testing::events_named_count(driver.lines(), "recording-update", "stopped"), 1u);
}

// The program dies (kill -9) while it records: its children die with it, every complete
// segment on disk is indexed, and opening the project reports the recovered recording.
TEST(Recording, SurvivesTheProgramBeingKilled) {
    FakeStreamlink fake("rec-crash", {{"stream", {{"attempts", {{{"mode", "forever"}}}}}}});
    TempDir storage("rec-crash-storage");
    fs::path folder;
    pid_t streamlink_pid = -1;
    pid_t segmenter_pid = -1;
    std::set<std::string> finished;
    {
        HeadlessDriver driver;
        auto started = driver.call("start_recording", testing::start_args(storage.path(), "Crash"));
        ASSERT_TRUE(started.ok) << started.error;
        folder = fs::path(started.value["project"]["recordingPath"].get<std::string>()).parent_path();
        ASSERT_TRUE(driver.wait_for(testing::events_at_least("segment-completed", 3), 60s)) << driver.stderr_text();
        streamlink_pid = fake.runs().at(0)["pid"].get<pid_t>();
        const auto segmenters = testing::processes_with_argument((folder / "recording" / "live.m3u8").string());
        ASSERT_EQ(segmenters.size(), 1u);
        segmenter_pid = segmenters[0].pid;

        // The kill comes once every segment finished by now has been announced: what the
        // program announced must be in its database when it dies. (How soon a segment is
        // indexed is measured by the benchmark; on a busy machine it can take seconds.)
        finished = testing::segment_files(folder / "recording");
        const auto all_announced = [&](const std::vector<json>& lines) {
            std::set<std::string> announced;
            for (const json& line : lines) {
                if (testing::is_event(line, "segment-completed")) announced.insert(line["payload"]["filePath"].get<std::string>());
            }
            return std::all_of(finished.begin(), finished.end(),
                               [&](const std::string& name) { return announced.contains("recording/" + name); });
        };
        ASSERT_TRUE(driver.wait_for(all_announced, 60s)) << driver.stderr_text();
        ASSERT_EQ(::kill(driver.pid(), SIGKILL), 0);
        EXPECT_EQ(driver.finish(), 128 + SIGKILL);
    }
    EXPECT_TRUE(testing::wait_until_gone(streamlink_pid, 10s)) << "streamlink outlived the program";
    EXPECT_TRUE(testing::wait_until_gone(segmenter_pid, 10s)) << "the segmenter outlived the program";

    // Every segment finished while the program ran is indexed, and every segment file on
    // disk is a complete one, listed in the playlist.
    EXPECT_GE(finished.size(), 3u);
    std::set<std::string> indexed;
    for (const auto& row : testing::sql_rows(folder / "project.db", "SELECT file_path FROM segments")) {
        indexed.insert(row["file_path"].get<std::string>());
    }
    for (const auto& name : finished) EXPECT_TRUE(indexed.contains("recording/" + name)) << name;
    const auto listed = testing::playlist_entries(folder / "recording" / "live.m3u8");
    for (const auto& name : testing::segment_files(folder / "recording")) {
        EXPECT_NE(std::find(listed.begin(), listed.end(), name), listed.end()) << name;
    }

    HeadlessDriver reopened;
    auto opened = reopened.call("open_project", {{"path", folder.string()}});
    ASSERT_TRUE(opened.ok) << opened.error;
    EXPECT_EQ(opened.value["recoveredInterruptedRecording"], true);
    EXPECT_EQ(opened.value["project"]["status"], "interrupted");
    const auto sessions = testing::sql_rows(folder / "project.db", "SELECT * FROM recording_sessions");
    ASSERT_EQ(sessions.size(), 1u);

    // Segments FFmpeg finished after the last pass before the kill are indexed on reopen:
    // every segment the playlist lists is on the timeline, back to back, in playlist order.
    const json& segments = opened.value["segments"];
    ASSERT_EQ(segments.size(), listed.size()) << segments.dump();
    std::int64_t timeline_end = 0;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        EXPECT_EQ(segments[i]["filePath"], "recording/" + listed[i]);
        EXPECT_EQ(segments[i]["recordingSessionId"], sessions[0]["id"]);
        EXPECT_EQ(segments[i]["timelineStartMs"].get<std::int64_t>(), timeline_end) << listed[i];
        timeline_end = segments[i]["timelineStartMs"].get<std::int64_t>() + segments[i]["durationMs"].get<std::int64_t>();
    }
    EXPECT_EQ(sessions[0]["status"], "interrupted");
    EXPECT_EQ(sessions[0]["error_message"], "Application exited before the recording was stopped");
    auto again = reopened.call("open_project", {{"path", folder.string()}});
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_EQ(again.value["recoveredInterruptedRecording"], false);
    EXPECT_EQ(reopened.finish(), 0);
}

}  // namespace
}  // namespace tarvo
