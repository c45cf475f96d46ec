// How a full-recording build reports itself: the MasterProgress payload of "master-progress",
// "master-completed" and "master-failed", and the reader that turns FFmpeg's progress output
// into row updates and events while FFmpeg runs.
#pragma once

#include "lib/app_handle.hpp"
#include "model/records.hpp"
#include "model/statuses.hpp"
#include "tools/child_process.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo {

namespace master_events {
inline constexpr std::string_view kProgress = "master-progress";
inline constexpr std::string_view kCompleted = "master-completed";
inline constexpr std::string_view kFailed = "master-failed";
}  // namespace master_events

MasterProgress master_progress(std::string_view master_id, std::string_view project_id, std::string_view status,
                               double progress, std::optional<std::string> output_path,
                               std::optional<std::string> encoding_path, std::optional<std::string> error);

// Sends `progress` as the event `name`; Other with the framework's text when it cannot.
Status emit_master_event(const AppHandle& app, std::string_view name, const MasterProgress& progress);

// Sends "master-progress".
Status emit_master_progress(const AppHandle& app, std::string_view master_id, std::string_view project_id,
                            std::string_view status, double progress, std::optional<std::string> output_path,
                            std::optional<std::string> encoding_path, std::optional<std::string> error);

// The fraction that a progress line "out_time_us={microseconds}" stands for, between 0 and
// 0.99 (only a finished build shows 1); none for any other line, "N/A" among them. A total
// of 0 is divided as 1.
std::optional<double> master_progress_fraction(std::string_view line, std::int64_t total_ms);

// Lets a build silence the progress reader of a run it has given up on, so that a line that
// FFmpeg wrote before it was killed cannot overwrite the row or follow the final event.
// Once close() has returned no report is being made and none will be.
class ProgressGate {
public:
    // Runs `report` unless the gate is closed; close() waits for a report under way.
    template <typename F>
    void report_if_open(F&& report) {
        std::lock_guard lock(mutex_);
        if (!closed_) report();
    }
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }

private:
    std::mutex mutex_;
    bool closed_ = false;
};

// Reads FFmpeg's standard output to its end; for every progress line it updates the row
// ("finalizing", the fraction, the stored route kept, the error cleared) and sends
// "master-progress". Failures of either are ignored; a read error ends the reader. Once
// the gate is closed it writes and sends nothing more.
Task<void> read_master_progress(PipeReader output, AppHandle app, std::filesystem::path database_path,
                                std::string master_id, std::string project_id, std::int64_t total_ms,
                                std::shared_ptr<ProgressGate> gate);

}  // namespace tarvo
