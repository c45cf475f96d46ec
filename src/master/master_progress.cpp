/*
 * Builds the MasterProgress payload, sends it as an event, and reads FFmpeg's progress output line
 * by line, turning each out_time_us value into a fraction written to the row and sent to the
 * window. Every report passes through a ProgressGate shared with the build, so a closed gate
 * silences the reader while it keeps draining the output to its end.
 */
#include "master/master_progress.hpp"

#include "database/connection.hpp"
#include "database/masters.hpp"
#include "master/master_command_lines.hpp"
#include "model/json_record.hpp"

#include <algorithm>

namespace tarvo {

MasterProgress master_progress(std::string_view master_id, std::string_view project_id, std::string_view status,
                               double progress, std::optional<std::string> output_path,
                               std::optional<std::string> encoding_path, std::optional<std::string> error) {
    MasterProgress payload;
    payload.id = std::string(master_id);
    payload.project_id = std::string(project_id);
    payload.status = std::string(status);
    payload.progress = progress;
    payload.output_path = std::move(output_path);
    payload.encoding_path = std::move(encoding_path);
    payload.error = std::move(error);
    return payload;
}

Status emit_master_event(const AppHandle& app, std::string_view name, const MasterProgress& progress) {
    return emit_event(app, name, json::to_json(progress));
}

Status emit_master_progress(const AppHandle& app, std::string_view master_id, std::string_view project_id,
                            std::string_view status, double progress, std::optional<std::string> output_path,
                            std::optional<std::string> encoding_path, std::optional<std::string> error) {
    return emit_master_event(app, master_events::kProgress,
                             master_progress(master_id, project_id, status, progress, std::move(output_path),
                                             std::move(encoding_path), std::move(error)));
}

// Example: out_time_us=30000000 with total_ms 60 000 gives 30 000 ms / 60 000 = 0.5; a value past
// the total, or a negative one, is clamped into 0 to 0.99.
std::optional<double> master_progress_fraction(std::string_view line, std::int64_t total_ms) {
    constexpr std::string_view kKey = "out_time_us=";
    if (!line.starts_with(kKey)) return std::nullopt;
    const std::optional<std::int64_t> micros = parse_decimal_i64(line.substr(kKey.size()));
    if (!micros) return std::nullopt;
    const double fraction =
        (static_cast<double>(*micros) / 1000.0) / static_cast<double>(std::max<std::int64_t>(total_ms, 1));
    return std::clamp(fraction, 0.0, 0.99);
}

Task<void> read_master_progress(PipeReader output, AppHandle app, std::filesystem::path database_path,
                                std::string master_id, std::string project_id, std::int64_t total_ms,
                                std::shared_ptr<ProgressGate> gate) {
    for (;;) {
        auto line = co_await output.read_line();
        // A read error and the end of the output both end the reader; until then each line is
        // handled in turn.
        if (!line.ok() || !line->has_value()) co_return;
        const std::optional<double> fraction = master_progress_fraction(**line, total_ms);
        // FFmpeg's progress output holds other key=value lines too; they are skipped without
        // touching the row.
        if (!fraction) continue;
        // The row write and the event happen under the gate's lock, so close() cannot return
        // between them and leave one without the other.
        gate->report_if_open([&] {
            // A row another program's lock refuses now is written with the next line; waiting
            // SQLite's usual 5 s would keep this worker, and the gate's closer, that long.
            const QuickBusyWait quick;
            (void)update_master_progress(database_path, master_id, master_status::kFinalizing, *fraction,
                                         std::nullopt, std::nullopt, false);
            (void)emit_master_progress(app, master_id, project_id, master_status::kFinalizing, *fraction,
                                       std::nullopt, std::nullopt, std::nullopt);
        });
    }
}

}  // namespace tarvo
