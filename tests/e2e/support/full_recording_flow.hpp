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

// `command` once the last job's task has ended: a job's final event goes out a moment before
// its task ends, and a call made meanwhile is refused with `busy` for a short while.
inline Answer call_once_ended(HeadlessDriver& driver, const std::string& command, const std::string& busy) {
    Answer answer = driver.call(command);
    for (int i = 0; i < 500 && answer.error == busy; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        answer = driver.call(command);
    }
    return answer;
}

// A new build queued once the last one has ended ("master-completed" or "master-failed").
inline Answer start_build(HeadlessDriver& driver) {
    return call_once_ended(driver, "start_master_export", "The full recording is already being finalized");
}

// The clean-up once the build's task has ended.
inline Answer cleanup(HeadlessDriver& driver) {
    return call_once_ended(driver, "cleanup_source_segments", "Wait for full recording finalization to finish");
}

}  // namespace tarvo::testing
