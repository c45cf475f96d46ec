// The full recording's build and the source clean-up as a test drives them through the
// headless driver.
#pragma once

#include "e2e/support/recording_helpers.hpp"

#include <chrono>
#include <thread>

namespace tarvo::testing {

// The final event of the build queued after `builds_before` earlier ones, or null when none
// came within `limit`.
inline json wait_for_build(HeadlessDriver& driver, std::size_t builds_before = 0,
                           std::chrono::seconds limit = std::chrono::seconds(300)) {
    auto ended = [builds_before](const std::vector<json>& lines) {
        return count_events(lines, "master-completed") + count_events(lines, "master-failed") > builds_before;
    };
    if (!driver.wait_for(ended, limit)) return json();
    json last;
    for (const auto& line : driver.lines()) {
        if (is_event(line, "master-completed") || is_event(line, "master-failed")) last = line;
    }
    return last;
}

// A new build queued once the last one's task has ended: its final event ("master-completed"
// or "master-failed") goes out a moment before the task ends, and a build queued meanwhile is
// refused as still being finalized for a short while.
inline Answer start_build(HeadlessDriver& driver) {
    Answer answer = driver.call("start_master_export");
    for (int i = 0; i < 500 && answer.error == "The full recording is already being finalized"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        answer = driver.call("start_master_export");
    }
    return answer;
}

// The clean-up once the build's task has ended: "master-completed" goes out a moment before
// the task ends, so an early call is refused for a short while.
inline Answer cleanup(HeadlessDriver& driver) {
    Answer answer = driver.call("cleanup_source_segments");
    for (int i = 0; i < 500 && answer.error == "Wait for full recording finalization to finish"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        answer = driver.call("cleanup_source_segments");
    }
    return answer;
}

}  // namespace tarvo::testing
