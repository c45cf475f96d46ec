// Points the program at the stand-in streamlink of tests/fakes and gives it a plan.
// Header-only so that every test folder can use it.
#pragma once

#include "support/process_probe.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace tarvo::testing {

inline std::filesystem::path fake_streamlink_path() {
    const char* source = std::getenv("TARVO_SOURCE_DIR");
    return std::filesystem::path(source ? source : TARVO_SOURCE_DIR) / "tests" / "fakes" / "streamlink";
}

// The generated source of the streaming modes: shared by every test of the build tree and
// made by the first run that needs it.
inline std::filesystem::path fake_stream_media_path() {
    const char* binary = std::getenv("TARVO_BINARY_DIR");
    return std::filesystem::path(binary ? binary : TARVO_BINARY_DIR) / "test-tmp" / "media" / "stream-2s-keyframes.ts";
}

// While alive: TARVO_STREAMLINK_PATH names the fake and TARVO_FAKE_STREAMLINK_PLAN a plan
// file in a temp folder; every run of the fake is logged there. Restores both on exit.
class FakeStreamlink {
public:
    explicit FakeStreamlink(const std::string& name, nlohmann::json plan = nlohmann::json::object())
        : dir_(name), plan_path_(dir_.path() / "plan.json"), log_path_(dir_.path() / "runs.log") {
        set_plan(std::move(plan));
        ::setenv("TARVO_STREAMLINK_PATH", fake_streamlink_path().c_str(), 1);
        ::setenv("TARVO_FAKE_STREAMLINK_PLAN", plan_path_.c_str(), 1);
    }
    ~FakeStreamlink() {
        ::unsetenv("TARVO_STREAMLINK_PATH");
        ::unsetenv("TARVO_FAKE_STREAMLINK_PLAN");
    }
    FakeStreamlink(const FakeStreamlink&) = delete;
    FakeStreamlink& operator=(const FakeStreamlink&) = delete;

    void set_plan(nlohmann::json plan) {
        plan["log"] = log_path_.string();
        auto& media = plan["stream"]["media"];
        if (!media.is_string() || media.get<std::string>().empty()) media = fake_stream_media_path().string();
        std::ofstream(plan_path_) << plan.dump(2);
    }

    // One entry per run so far: {"pid", "argv", "attempt"}.
    std::vector<nlohmann::json> runs() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(log_path_);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty()) out.push_back(nlohmann::json::parse(line));
        }
        return out;
    }

    // Waits until at least `count` runs are logged; returns them.
    std::vector<nlohmann::json> wait_for_runs(std::size_t count,
                                              std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        auto r = runs();
        while (r.size() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            r = runs();
        }
        return r;
    }

    const std::filesystem::path& folder() const { return dir_.path(); }

    // Where a stream step with "progress" set to it reports how much media it has sent.
    std::filesystem::path progress_path() const { return dir_.path() / "progress.txt"; }

    // Waits until the stream has sent at least `media` (as its "progress" file tells);
    // false when the limit passes first.
    bool wait_for_streamed(std::chrono::milliseconds media,
                           std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(progress_path());
            std::int64_t sent_us = 0;
            for (std::string line; std::getline(in, line);) {
                if (line.starts_with("out_time_us=")) {
                    try {
                        sent_us = std::max<std::int64_t>(sent_us, std::stoll(line.substr(12)));
                    } catch (const std::exception&) {
                        // "N/A" before the first packet
                    }
                }
            }
            if (sent_us >= media.count() * 1000) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

private:
    TempDir dir_;
    std::filesystem::path plan_path_;
    std::filesystem::path log_path_;
};

}  // namespace tarvo::testing
