/*
 * Reads a recording's end and stored size from the project database and sends them to the front
 * end as a fixed series of events. Each successful reading and each published set of figures is
 * noted per database path in a process-wide table. On a storage error, read_recording_figures
 * gives back the last noted figures instead of failing.
 */
#include "recording/recording_status.hpp"

#include "database/connection.hpp"
#include "database/segments.hpp"
#include "model/json_record.hpp"
#include "model/saturating.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace tarvo {

Result<std::int64_t> total_disk_usage(const std::filesystem::path& database_path) {
    // Sent after every new segment of a recording of any length: summed by the database, with
    // no record made of each row.
    return segments_size_bytes(database_path);
}

Status emit_recording_update(const AppHandle& app, std::string_view event, const RecordingUpdate& update) {
    Status sent = emit_event(app, event, json::to_json(update));
    // The emit's error is flattened into Other, carrying only its display text.
    if (!sent.ok()) return AppError::other(sent.error().display());
    return ok_status();
}

namespace {

// The figures last read of each project's database. A disk that stops answering leaves the
// recording with what was recorded until then, not with nothing: its last figures stand.
class LastRecordingFigures {
public:
    void note(const std::filesystem::path& database, RecordingFigures figures) {
        const std::lock_guard lock(mutex_);
        // Keyed by the path's string, so two spellings of one file are two entries.
        last_[database.string()] = figures;
    }
    std::optional<RecordingFigures> of(const std::filesystem::path& database) const {
        const std::lock_guard lock(mutex_);
        const auto found = last_.find(database.string());
        if (found == last_.end()) return std::nullopt;
        return found->second;
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, RecordingFigures> last_;
};

LastRecordingFigures& last_figures() {
    // Built on first use; the mutex serialises callers from any thread.
    static LastRecordingFigures figures;
    return figures;
}

}  // namespace

Result<RecordingFigures> read_recording_figures(const std::filesystem::path& database) {
    // Held across both queries and dropped by reset() before the result is handled.
    std::optional<ReadsTogether> together(std::in_place, database);
    auto elapsed = segments_end_ms(database);
    // The size is queried only when the end was read; otherwise the end's error stands for both.
    auto usage = elapsed.ok() ? total_disk_usage(database) : Result<std::int64_t>(elapsed.error());
    together.reset();
    if (elapsed.ok() && usage.ok()) {
        const RecordingFigures read{*elapsed, *usage};
        last_figures().note(database, read);
        return read;
    }
    const AppError& error = elapsed.ok() ? usage.error() : elapsed.error();
    // Only a storage error falls back, and only when figures were noted before for this path; any
    // other error is returned.
    if (error.is_storage()) {
        if (std::optional<RecordingFigures> last = last_figures().of(database)) return *last;
    }
    return error;
}

Status publish_recording_status(const AppHandle& app, const ActiveProject& project, std::string_view status,
                                std::optional<std::string> message) {
    TARVO_TRY(RecordingFigures figures, read_recording_figures(project.database_path));
    return publish_recording_status(app, project, status, std::move(message), figures);
}

Status publish_recording_status(const AppHandle& app, const ActiveProject& project, std::string_view status,
                                std::optional<std::string> message, const RecordingFigures& figures) {
    // Noted before sending, so these figures become the fallback even if an emit then fails.
    last_figures().note(project.database_path, figures);
    RecordingUpdate update;
    update.project_id = project.project.id;
    update.status = std::string(status);
    update.elapsed_ms = figures.elapsed_ms;
    update.disk_usage_bytes = figures.disk_usage_bytes;
    update.message = std::move(message);

    // The first failing emit returns at once, so later events of the series are not sent.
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
    const Result<RecordingFigures> figures = read_recording_figures(project.database_path);
    // Zeros only when no fresh or noted figures could be had.
    update.elapsed_ms = figures.ok() ? figures->elapsed_ms : 0;
    update.disk_usage_bytes = figures.ok() ? figures->disk_usage_bytes : 0;
    update.message = std::move(message);
    return update;
}

}  // namespace tarvo
