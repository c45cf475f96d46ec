// Helpers for driving the project-store commands through the headless driver.
#pragma once

#include "e2e/support/headless_driver.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace tarvo::testing {

// Opens the folder and returns the snapshot; a refusal fails the test.
inline json open_project(HeadlessDriver& driver, const std::filesystem::path& folder) {
    Answer answer = driver.call("open_project", {{"path", folder.string()}});
    EXPECT_TRUE(answer.ok) << "open_project " << folder << ": " << answer.error;
    return answer.value;
}

inline json snapshot(HeadlessDriver& driver) {
    Answer answer = driver.call("get_project_snapshot");
    EXPECT_TRUE(answer.ok) << "get_project_snapshot: " << answer.error;
    return answer.value;
}

// The error text of a call that must fail.
inline std::string refusal(HeadlessDriver& driver, std::string_view command, json args = json::object()) {
    Answer answer = driver.call(command, std::move(args));
    EXPECT_FALSE(answer.ok) << command << " succeeded with " << answer.value.dump();
    return answer.error;
}

// The result of a call that must succeed.
inline json success(HeadlessDriver& driver, std::string_view command, json args = json::object()) {
    const std::string shown = args.dump();
    Answer answer = driver.call(command, std::move(args));
    EXPECT_TRUE(answer.ok) << command << " " << shown << ": " << answer.error;
    return answer.value;
}

// Whether `text` matches `shape` character by character, where in the shape '#' stands for a
// lower-case hex digit, '*' for a run of decimal digits (one or more) and anything else for itself.
inline bool matches_shape(std::string_view text, std::string_view shape) {
    std::size_t t = 0;
    for (char want : shape) {
        if (want == '*') {
            std::size_t digits = 0;
            while (t < text.size() && text[t] >= '0' && text[t] <= '9') ++t, ++digits;
            if (digits == 0) return false;
        } else if (want == '#') {
            if (t >= text.size() || !((text[t] >= '0' && text[t] <= '9') || (text[t] >= 'a' && text[t] <= 'f'))) {
                return false;
            }
            ++t;
        } else {
            if (t >= text.size() || text[t] != want) return false;
            ++t;
        }
    }
    return t == text.size();
}

// A version-4 UUID in hyphenated lower-case text.
inline bool is_uuid_v4(std::string_view text) {
    return matches_shape(text, "########-####-4###-####-############") &&
           std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

// A command's result exactly as the driver wrote it (the text of "value" in its answer line).
inline std::string raw_value(const Answer& answer) {
    const std::string key = "\"value\":";
    std::size_t at = answer.raw.find(key);
    if (at == std::string::npos || answer.raw.empty() || answer.raw.back() != '}') return answer.raw;
    at += key.size();
    return answer.raw.substr(at, answer.raw.size() - 1 - at);
}

}  // namespace tarvo::testing
