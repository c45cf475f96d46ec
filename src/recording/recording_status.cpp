#include "recording/recording_status.hpp"

#include "database/segments.hpp"
#include "model/json_record.hpp"
#include "model/saturating.hpp"

namespace tarvo {

Result<std::int64_t> total_disk_usage(const std::filesystem::path& database_path) {
    // Sent after every new segment of a recording of any length: summed by the database, with
    // no record made of each row.
    return segments_size_bytes(database_path);
}

Status emit_recording_update(const AppHandle& app, std::string_view event, const RecordingUpdate& update) {
    Status sent = emit_event(app, event, json::to_json(update));
    if (!sent.ok()) return AppError::other(sent.error().display());
    return ok_status();
}

Status publish_recording_status(const AppHandle& app, const ActiveProject& project, std::string_view status,
                                std::optional<std::string> message) {
    RecordingUpdate update;
    update.project_id = project.project.id;
    update.status = std::string(status);
    TARVO_TRY(update.elapsed_ms, segments_end_ms(project.database_path));
    TARVO_TRY(update.disk_usage_bytes, total_disk_usage(project.database_path));
    update.message = std::move(message);

    TARVO_CHECK(emit_recording_update(app, recording_events::kUpdate, update));
    TARVO_CHECK(emit_recording_update(app, recording_events::kElapsed, update));
    TARVO_CHECK(emit_recording_update(app, recording_events::kDiskUsage, update));
    if (status == recording_status::kReconnecting) {
        TARVO_CHECK(emit_recording_update(app, recording_events::kReconnection, update));
    }
    return ok_status();
}

RecordingUpdate failure_report(const ActiveProject& project, std::string_view status, std::string message) {
    RecordingUpdate update;
    update.project_id = project.project.id;
    update.status = std::string(status);
    auto elapsed = segments_end_ms(project.database_path);
    update.elapsed_ms = elapsed.ok() ? *elapsed : 0;
    auto usage = total_disk_usage(project.database_path);
    update.disk_usage_bytes = usage.ok() ? *usage : 0;
    update.message = std::move(message);
    return update;
}

}  // namespace tarvo
