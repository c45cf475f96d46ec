#include "recording/recording_task.hpp"

#include "database/segments.hpp"
#include "recording/support/recording_fixture.hpp"
#include "support/fake_streamlink.hpp"
#include "support/process_probe.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <limits>
#include <thread>

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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

std::size_t files_starting_with(const fs::path& dir, const std::string& prefix) {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename().string().rfind(prefix, 0) == 0) ++count;
    }
    return count;
}

// Entries of a tool's log: each is "\n[{time}]\n{text}\n", and its text is one line.
std::size_t log_entry_count(const fs::path& log) {
    std::ifstream in(log);
    std::size_t count = 0;
    std::string previous = "-";
    for (std::string line; std::getline(in, line); previous = line) {
        if (previous.empty() && line.size() > 2 && line.front() == '[' && line.back() == ']') ++count;
    }
    return count;
}

// The whole pipeline in this process: the stand-in Streamlink streams real media into the real
// FFmpeg segmenter, and FFprobe is a stand-in that holds every measurement of the first
// segment until the test lets it go.
class RecordingTaskTest : public testing::RecordingFixture {
protected:
    RecordingTaskTest() {
        fs::create_directories(tools_dir_);
        fs::create_symlink(testing::fake_streamlink_path(), tools_dir_ / "streamlink");
        testing::write_script(tools_dir_ / "ffprobe",
                              "#!/bin/sh\ncase \"$*\" in *segment_000000.ts*)\n"
                              "    : > '" + (holds_.path() / "probing.").string() + "'$$\n"
                              "    while [ ! -e '" + release_.string() + "' ]; do sleep 0.02; done ;;\n"
                              "esac\nexec ffprobe \"$@\"\n");
        tools_ = std::make_shared<const ToolPaths>(ToolPaths{{tools_dir_}});
        // Exit has begun as far as the full recording is concerned: the pipeline's end queues
        // none, and nothing outlives the test.
        gate_->close();
    }

    RecordingTaskInputs inputs(StartRecordingRequest request, RecordingTimings timings) {
        return RecordingTaskInputs{app_,  project_, std::move(request), job_signal_,
                                   new_master_job_map(runtime_.executor(), tools_, gate_), tools_, timings};
    }

    // Measurements of the first segment that have begun and are being held.
    std::size_t held_probes() const { return files_starting_with(holds_.path(), "probing."); }
    void release_probes() const { std::ofstream(release_) << "go"; }

    testing::TempDir holds_{"task-probe-holds"};
    fs::path release_ = holds_.path() / "release";
    fs::path tools_dir_ = dir_.path() / "tools";
    SharedToolPaths tools_;
    std::shared_ptr<ExitGate> gate_ = std::make_shared<ExitGate>();
    Signal job_signal_{runtime_.executor()};
};

// The stream drops; when the reconnect delay ends, the pass that places the ended attempt's
// tail before the gap is still measuring it, as is the periodic pass (or the measure begun as
// FFmpeg renamed the tail in, which that pass waits for). A stop sent then ends the recording:
// the tail is indexed, but no gap is written for a reconnect that never happened, nothing
// announces one, and no second Streamlink or FFmpeg is started.
TEST_F(RecordingTaskTest, AStopWhileTheTailIsMeasuredWritesNoGapAndStartsNothing) {
    testing::FakeStreamlink fake("task-stop-catch-up",
                                 {{"stream", {{"attempts", {{{"mode", "play"}, {"duration_ms", 2500}},
                                                            {{"mode", "forever"}}}}}}});
    StartRecordingRequest request;
    request.quality = "best";
    RecordingTimings timings;
    timings.reconnect_delays = {200ms, 200ms, 200ms, 200ms};
    TaskHandle task = spawn_task(runtime_, run_recording_task(inputs(request, timings)), "recording");

    // The tail is measured as soon as FFmpeg renames it in, before the drop is told: the stop
    // waits for the drop, then for the tail pass's own measurement beside the one already held.
    std::vector<testing::CollectedEvent> told;
    auto reconnecting_told = [&] {
        for (auto& event : events_->take()) told.push_back(std::move(event));
        return std::any_of(told.begin(), told.end(), [](const testing::CollectedEvent& event) {
            return event.name == "recording-update" && event.payload["status"] == "reconnecting";
        });
    };
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!reconnecting_told() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    const std::size_t held_at_drop = held_probes();
    while ((held_probes() <= held_at_drop || held_probes() < 2) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    // Neither holds the other up, nor the stop.
    EXPECT_GE(held_probes(), 2u) << "the tail's measurements did not run side by side";
    job_signal_.fire();
    release_probes();
    task.join_blocking();
    for (auto& event : events_->take()) told.push_back(std::move(event));

    EXPECT_EQ(fake.runs().size(), 1u);
    const fs::path logs = project_.root_dir / "logs";
    EXPECT_EQ(log_entry_count(logs / "streamlink.log"), 1u);
    EXPECT_EQ(log_entry_count(logs / "ffmpeg.log"), 1u) << "a second segmenter ran";
    EXPECT_EQ(list_timeline_gaps(project_.database_path).value().size(), 0u);
    const auto segments = list_segments(project_.database_path).value();
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].file_path, "recording/segment_000000.ts");
    EXPECT_EQ(segments[0].timeline_start_ms, 0);

    std::vector<std::string> statuses;
    for (const auto& event : told) {
        if (event.name != "recording-update") continue;
        const auto& message = event.payload["message"];
        statuses.push_back(event.payload["status"].get<std::string>() +
                           (message.is_string() ? ": " + message.get<std::string>() : std::string()));
    }
    ASSERT_EQ(statuses.size(), 5u) << ::testing::PrintToString(statuses);
    statuses.back() = statuses.back().substr(0, statuses.back().find(':'));  // the drop's message follows
    EXPECT_EQ(statuses, (std::vector<std::string>{"starting: Preparing the local recording pipeline",
                                                  "recording: Recording locally",
                                                  "reconnecting: Reconnect attempt 1 in 0 seconds",
                                                  "reconnecting: Reconnect attempt 1 in 0 seconds", "stopped"}));
}

// What the status events tell, in order, with the segments among them: "segment@start" for a
// "segment-completed", "status: message" (or "status") for a "recording-update".
std::vector<std::string> status_story(const std::vector<testing::CollectedEvent>& events) {
    std::vector<std::string> story;
    for (const auto& event : events) {
        if (event.name == "segment-completed") {
            story.push_back("segment@" + std::to_string(event.payload["timelineStartMs"].get<std::int64_t>()));
        } else if (event.name == "recording-update") {
            const auto& message = event.payload["message"];
            story.push_back(event.payload["status"].get<std::string>() +
                            (message.is_string() ? ": " + message.get<std::string>() : std::string()));
        }
    }
    return story;
}

// The stream drops, the next attempt brings nothing, and the one after it comes back. The ended
// attempt's last segment is indexed during the first delay. From the first "reconnecting" until
// the first segment after the gaps, every status says "reconnecting" with the message of its
// delay; "Stream reconnected" comes once, right after that segment, and plain "recording" after
// the next.
TEST_F(RecordingTaskTest, StatusesSayReconnectingUntilTheNextAttemptDeliversMedia) {
    testing::FakeStreamlink fake("task-reconnect-story",
                                 {{"stream", {{"attempts", {{{"mode", "play"}, {"duration_ms", 7000}},
                                                            {{"mode", "fail"}, {"message", "error: offline"}},
                                                            {{"mode", "forever"}}}}}}});
    release_probes();
    StartRecordingRequest request;
    request.quality = "best";
    RecordingTimings timings;
    // Long enough for a periodic pass to index the ended attempt's tail within the first delay.
    timings.reconnect_delays = {2000ms, 1000ms, 1000ms, 1000ms};
    TaskHandle task = spawn_task(runtime_, run_recording_task(inputs(request, timings)), "recording");

    // Recorded until the status of the second segment after the return has come.
    std::vector<testing::CollectedEvent> events;
    auto lines_after_return = [&] {
        const std::vector<std::string> story = status_story(events);
        const auto back = std::find(story.begin(), story.end(), "recording: Stream reconnected");
        return back == story.end() ? 0 : story.end() - back - 1;
    };
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (lines_after_return() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        for (auto& event : events_->take()) events.push_back(std::move(event));
    }
    job_signal_.fire();
    task.join_blocking();
    for (auto& event : events_->take()) events.push_back(std::move(event));

    const auto gaps = list_timeline_gaps(project_.database_path).value();
    ASSERT_EQ(gaps.size(), 2u);
    const std::int64_t back_at = gaps[1].end_time_ms;
    const std::vector<std::string> story = status_story(events);
    const std::string told = ::testing::PrintToString(story);

    const auto first_drop = std::find(story.begin(), story.end(), "reconnecting: Reconnect attempt 1 in 2 seconds");
    const auto second_drop = std::find(story.begin(), story.end(), "reconnecting: Reconnect attempt 2 in 1 seconds");
    const auto back = std::find(story.begin(), story.end(), "recording: Stream reconnected");
    ASSERT_NE(first_drop, story.end()) << told;
    ASSERT_NE(second_drop, story.end()) << told;
    ASSERT_NE(back, story.end()) << told;
    EXPECT_EQ(std::count(story.begin(), story.end(), "recording: Stream reconnected"), 1) << told;
    ASSERT_TRUE(first_drop < second_drop && second_drop < back) << told;

    // The ended attempt's tail came during the first delay and was announced as still reconnecting.
    std::size_t tail_segments = 0;
    for (auto line = first_drop + 1; line != second_drop; ++line) {
        if (line->rfind("segment@", 0) == 0) {
            ++tail_segments;
            ASSERT_NE(line + 1, story.end()) << told;
            EXPECT_EQ(*(line + 1), "reconnecting: Reconnect attempt 1 in 2 seconds") << told;
        } else {
            EXPECT_EQ(*line, "reconnecting: Reconnect attempt 1 in 2 seconds") << told;
        }
    }
    EXPECT_GE(tail_segments, 1u) << "no segment of the ended attempt was indexed during the delay: " << told;
    // The attempt that brought nothing did not end the reconnect.
    ASSERT_GT(back - 1, second_drop) << told;
    for (auto line = second_drop + 1; line != back - 1; ++line) {
        EXPECT_EQ(*line, "reconnecting: Reconnect attempt 2 in 1 seconds") << told;
    }
    // "Stream reconnected" follows the first segment placed after the second gap, and nothing else.
    EXPECT_EQ(*(back - 1), "segment@" + std::to_string(back_at)) << told;
    ASSERT_NE(back + 1, story.end()) << told;
    ASSERT_NE(back + 2, story.end()) << told;
    EXPECT_EQ((back + 1)->rfind("segment@", 0), 0u) << told;
    EXPECT_EQ(*(back + 2), "recording") << told;
}

}  // namespace
}  // namespace tarvo
