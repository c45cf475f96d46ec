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
    if (!sent.ok()) return AppError::other(sent.error().display());
    return ok_status();
}

namespace {

struct Figures {
    std::int64_t elapsed_ms = 0;
    std::int64_t disk_usage_bytes = 0;
};

// The figures last read of each project's database. A disk that stops answering leaves the
// recording with what was recorded until then, not with nothing: its last figures stand.
class LastFigures {
public:
    void note(const std::filesystem::path& database, Figures figures) {
        const std::lock_guard lock(mutex_);
        last_[database.string()] = figures;
    }
    std::optional<Figures> of(const std::filesystem::path& database) const {
        const std::lock_guard lock(mutex_);
        const auto found = last_.find(database.string());
        if (found == last_.end()) return std::nullopt;
        return found->second;
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Figures> last_;
};

LastFigures& last_figures() {
    static LastFigures figures;
    return figures;
}

// The figures read afresh, or, when the disk refuses the reading, the last ones read.
Result<Figures> read_figures(const std::filesystem::path& database) {
    std::optional<ReadsTogether> together(std::in_place, database);
    auto elapsed = segments_end_ms(database);
    auto usage = elapsed.ok() ? total_disk_usage(database) : Result<std::int64_t>(elapsed.error());
    together.reset();
    if (elapsed.ok() && usage.ok()) {
        const Figures read{*elapsed, *usage};
        last_figures().note(database, read);
        return read;
    }
    const AppError& error = elapsed.ok() ? usage.error() : elapsed.error();
    if (error.is_storage()) {
        if (std::optional<Figures> last = last_figures().of(database)) return *last;
    }
    return error;
}

}  // namespace

Status publish_recording_status(const AppHandle& app, const ActiveProject& project, std::string_view status,
                                std::optional<std::string> message) {
    RecordingUpdate update;
    update.project_id = project.project.id;
    update.status = std::string(status);
    TARVO_TRY(Figures figures, read_figures(project.database_path));
    update.elapsed_ms = figures.elapsed_ms;
    update.disk_usage_bytes = figures.disk_usage_bytes;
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
    const Result<Figures> figures = read_figures(project.database_path);
    update.elapsed_ms = figures.ok() ? figures->elapsed_ms : 0;
    update.disk_usage_bytes = figures.ok() ? figures->disk_usage_bytes : 0;
    update.message = std::move(message);
    return update;
}

}  // namespace tarvo
