// A runtime, an application handle whose events are collected, a job map, and projects
// recorded from generated media, for the full-recording tests.
#pragma once

#include "lib/app_handle.hpp"
#include "lib/events.hpp"
#include "master/master_jobs.hpp"
#include "model/records.hpp"
#include "runtime/runtime.hpp"
#include "support/recorded_segments.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tarvo::testing {

struct CollectedEvent {
    std::string name;
    nlohmann::json payload;
};

class CollectingEvents final : public EventSink {
public:
    void emit(std::string name, std::string payload_json) override;
    std::vector<CollectedEvent> all() const;

private:
    mutable std::mutex mutex_;
    std::vector<CollectedEvent> events_;
};

class MasterFixture : public ::testing::Test {
protected:
    MasterFixture();
    ~MasterFixture() override;

    template <typename T>
    T run(Task<T> task) {
        return block_on(runtime_.new_strand(), std::move(task));
    }

    // A project "Show" (or `name`) recorded from one generated source, indexed by the
    // recorder's own indexer.
    RecordedProject record(const SourceSpec& spec = {}, const std::string& name = "Show");
    // A second segmenter run into the same project, as after a reconnect.
    void record_more(const RecordedProject& project, const SourceSpec& spec);

    // Runs the tools from `dir` first (a stand-in ffmpeg); ffprobe still comes from PATH.
    void use_tool_dir(const std::filesystem::path& dir);

    Result<std::string> queue(const RecordedProject& project);
    // Waits for every job in the map to end.
    void wait_for_jobs();
    // queue + wait; the id.
    std::string build(const RecordedProject& project);

    MasterRecording row(const RecordedProject& project) const;
    // The full-recording events in order.
    std::vector<CollectedEvent> master_events() const;
    std::vector<std::string> master_event_names() const;

    TempDir dir_{"tarvo-master"};
    Runtime runtime_{4, 4};
    std::shared_ptr<CollectingEvents> events_ = std::make_shared<CollectingEvents>();
    AppHandle app_;
    std::shared_ptr<ExitGate> gate_ = std::make_shared<ExitGate>();
    MasterJobMap jobs_;
};

// The size of a media file's first video stream and its duration in seconds, by FFprobe.
struct ProbedMedia {
    int width = 0;
    int height = 0;
    double duration = 0;
    std::string video_codec;
    std::string audio_codec;
};
ProbedMedia probe_media(const std::filesystem::path& file);

}  // namespace tarvo::testing
