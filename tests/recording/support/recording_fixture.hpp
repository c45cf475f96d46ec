// A new project as start_recording leaves it (folders, migrated "project.db", the project
// row) with an open recording session, an application handle whose events are collected,
// and a small runtime to run the pipeline's coroutines on.
#pragma once

#include "lib/app_handle.hpp"
#include "lib/events.hpp"
#include "runtime/runtime.hpp"
#include "project/active_project.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tarvo::testing {

struct CollectedEvent {
    std::string name;
    nlohmann::json payload;
};

class CollectingEvents final : public EventSink {
public:
    void emit(std::string name, std::string payload_json) override;
    std::vector<CollectedEvent> take();
    std::vector<std::string> names() const;

private:
    mutable std::mutex mutex_;
    std::vector<CollectedEvent> events_;
};

class RecordingFixture : public ::testing::Test {
protected:
    RecordingFixture();
    ~RecordingFixture() override;

    // Runs a task to its end on a strand of the runtime.
    template <typename T>
    T run(Task<T> task) {
        return block_on(runtime_.new_strand(), std::move(task));
    }

    std::filesystem::path recording_dir() const { return project_.root_dir / "recording"; }
    // Writes a file in the recording folder.
    void write_recording_file(const std::string& name, const std::string& content) const;

    TempDir dir_{"tarvo-recording"};
    Runtime runtime_{2, 2};
    std::shared_ptr<CollectingEvents> events_ = std::make_shared<CollectingEvents>();
    AppHandle app_;
    ActiveProject project_;
    std::string session_id_;
};

}  // namespace tarvo::testing
