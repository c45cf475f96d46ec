// Real project folders for the project-store tests and benchmarks: the folder layout a
// recording leaves, a migrated project.db written through the database layer, and segment
// files of plain bytes where their media content does not matter.
//
// Header-only so that the benchmarks, which link no test support, can build the same folders.
#pragma once

#include "database/database.hpp"
#include "database/sqlite.hpp"
#include "model/clock.hpp"
#include "model/ids.hpp"
#include "model/records.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace tarvo::testing {

namespace fixture_detail {

inline void require(const Status& status, const char* what) {
    if (!status.ok()) throw std::runtime_error(std::string(what) + ": " + status.error().display());
}

template <typename T>
T require(Result<T> result, const char* what) {
    if (!result.ok()) throw std::runtime_error(std::string(what) + ": " + result.error().display());
    return std::move(result).value();
}

}  // namespace fixture_detail

// A scratch folder removed with everything in it when the object goes.
class ScratchFolder {
public:
    ScratchFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tarvo-project-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = std::filesystem::canonical(pattern);
    }
    ~ScratchFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline void write_bytes(const std::filesystem::path& path, std::size_t size, char fill = 'x') {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string chunk(std::min<std::size_t>(size, 1 << 16), fill);
    for (std::size_t left = size; left > 0;) {
        std::size_t n = std::min(left, chunk.size());
        out.write(chunk.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
    if (!out) throw std::runtime_error("could not write " + path.string());
}

// Runs SQL on a plain connection, behind the back of the code under test: for states that
// only a crash or another version of the program leaves behind.
inline void raw_sql(const std::filesystem::path& database_path, const std::string& sql) {
    sqlite3* db = nullptr;
    if (sqlite3_open(database_path.c_str(), &db) != SQLITE_OK) {
        sqlite3_close(db);
        throw std::runtime_error("cannot open " + database_path.string());
    }
    char* message = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    std::string error = message ? message : "";
    sqlite3_free(message);
    sqlite3_close(db);
    if (rc != SQLITE_OK) throw std::runtime_error("SQL failed: " + error);
}

// A text value of the first row of a query on a plain connection ("" for NULL or no row).
inline std::string raw_scalar(const std::filesystem::path& database_path, const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open(database_path.c_str(), &db);
    sqlite3_stmt* stmt = nullptr;
    std::string value;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
        if (const unsigned char* text = sqlite3_column_text(stmt, 0)) value = reinterpret_cast<const char*>(text);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return value;
}

// One project folder as a recording leaves it: "recording", "thumbnails", "exports", "logs",
// "temp" and a migrated project.db holding the project, whose recordingPath is the
// folder's "recording".
class ProjectFolder {
public:
    ProjectFolder(const std::filesystem::path& parent, const std::string& name = "Fixture Project") {
        namespace fs = std::filesystem;
        root_ = parent / name;
        for (const char* sub : {"recording", "thumbnails", "exports", "logs", "temp"}) {
            fs::create_directories(root_ / sub);
        }
        project_.id = new_uuid();
        project_.name = name;
        project_.platform = "twitch";
        project_.channel_name = "fixturechannel";
        project_.source_url = "https://www.twitch.tv/fixturechannel";
        project_.selected_quality = "best";
        project_.recording_path = (root_ / "recording").string();
        project_.status = "stopped";
        project_.created_at_utc = now_utc_rfc3339();
        project_.updated_at_utc = project_.created_at_utc;
        fixture_detail::require(migrate(db()), "migrate");
        fixture_detail::require(insert_project(db(), project_), "insert_project");
    }

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path db() const { return root_ / "project.db"; }
    std::filesystem::path recording() const { return root_ / "recording"; }
    const Project& project() const { return project_; }
    const std::string& id() const { return project_.id; }

    // A session in "recording", as a crash leaves it (and the project "recording" too).
    std::string begin_session() {
        return fixture_detail::require(begin_recording_session(db(), project_.id), "begin_recording_session");
    }
    // A session that ended normally, and the project "stopped".
    std::string finished_session() {
        std::string id = begin_session();
        fixture_detail::require(end_recording_session(db(), id, "stopped", 0, std::nullopt), "end_recording_session");
        fixture_detail::require(set_project_status(db(), "stopped", true), "set_project_status");
        return id;
    }

    // A "complete" segment at "recording/segment_{sequence:06}.ts"; its file holds `bytes`
    // bytes, or is not written when `bytes` is negative.
    Segment add_segment(const std::string& session_id, std::int64_t sequence, std::int64_t start_ms,
                        std::int64_t duration_ms = 5000, std::int64_t bytes = 1000) {
        Segment segment;
        segment.id = new_uuid();
        segment.recording_session_id = session_id;
        segment.sequence_number = sequence;
        segment.file_path = fmt::format("recording/segment_{:06}.ts", sequence);
        segment.timeline_start_ms = start_ms;
        segment.duration_ms = duration_ms;
        segment.file_size_bytes = bytes < 0 ? 0 : bytes;
        segment.status = "complete";
        segment.created_at_utc = now_utc_rfc3339();
        fixture_detail::require(insert_segment(db(), segment), "insert_segment");
        if (bytes >= 0) write_bytes(root_ / segment.file_path, static_cast<std::size_t>(bytes));
        return segment;
    }

    // `count` back-to-back segments of `duration_ms` from `start_ms`, numbered from `first`.
    void add_segments(const std::string& session_id, std::int64_t first, std::int64_t count, std::int64_t start_ms,
                      std::int64_t duration_ms = 5000, std::int64_t bytes = 1000) {
        for (std::int64_t i = 0; i < count; ++i) {
            add_segment(session_id, first + i, start_ms + i * duration_ms, duration_ms, bytes);
        }
    }

    TimelineGap add_gap(std::int64_t start_ms, std::int64_t end_ms) {
        TimelineGap gap;
        gap.id = new_uuid();
        gap.project_id = project_.id;
        gap.start_time_ms = start_ms;
        gap.end_time_ms = end_ms;
        gap.reason = "stream disconnected during reconnection";
        fixture_detail::require(insert_timeline_gap(db(), gap), "insert_timeline_gap");
        return gap;
    }

    Marker add_marker(std::int64_t timestamp_ms, const std::string& type = "marker", const std::string& text = "",
                      std::int64_t priority = 0) {
        Marker marker;
        marker.id = new_uuid();
        marker.project_id = project_.id;
        marker.timestamp_ms = timestamp_ms;
        marker.marker_type = type;
        marker.text = text;
        marker.priority = priority;
        marker.created_at_utc = now_utc_rfc3339();
        marker.updated_at_utc = marker.created_at_utc;
        fixture_detail::require(insert_marker(db(), marker), "insert_marker");
        return marker;
    }

    Clip add_clip(std::int64_t start_ms, std::int64_t end_ms, const std::string& title = "Fixture clip",
                  ClipEditorState editor_state = {}) {
        Clip clip;
        clip.id = new_uuid();
        clip.project_id = project_.id;
        clip.start_time_ms = start_ms;
        clip.end_time_ms = end_ms;
        clip.title = title;
        clip.status = "ready";
        clip.target_format = "mp4";
        clip.created_at_utc = now_utc_rfc3339();
        clip.updated_at_utc = clip.created_at_utc;
        clip.editor_state = std::move(editor_state);
        fixture_detail::require(insert_clip(db(), clip), "insert_clip");
        return clip;
    }

    // An export row of the clip left in `status` ("queued", "exporting", "completed"...).
    std::string add_export(const std::string& clip_id, const std::string& status, std::int64_t clip_revision = 0) {
        std::string id = new_uuid();
        auto output = root_ / "exports" / (id + ".mp4");
        fixture_detail::require(insert_export(db(), id, clip_id, clip_revision, output), "insert_export");
        if (status != "queued") {
            const bool done = status == "completed" || status == "failed" || status == "canceled";
            fixture_detail::require(
                update_export_progress(db(), id, status, status == "completed" ? 1.0 : 0.0, std::nullopt, done),
                "update_export_progress");
        }
        return id;
    }

    // The full-recording row in `status` with its file at `output_path`.
    MasterRecording set_master(const std::string& status, const std::filesystem::path& output_path) {
        MasterRecording master;
        master.id = new_uuid();
        master.project_id = project_.id;
        master.output_path = output_path.string();
        master.status = status;
        master.progress = status == "completed" ? 1.0 : 0.0;
        master.created_at_utc = now_utc_rfc3339();
        master.updated_at_utc = master.created_at_utc;
        if (status == "completed") master.completed_at_utc = master.updated_at_utc;
        fixture_detail::require(upsert_recording_master(db(), master), "upsert_recording_master");
        return master;
    }

    // The usual place of the full recording, "exports/{name} — Full Recording.mp4".
    std::filesystem::path master_path() const { return root_ / "exports" / (project_.name + " \u2014 Full Recording.mp4"); }

    // Many rows at once, in one transaction on a plain connection: for benchmark-sized
    // projects, where one connection per row would take minutes. Segments are "complete",
    // back to back from `start_ms`, each with a file of `bytes` bytes.
    void bulk_segments(const std::string& session_id, std::int64_t first, std::int64_t count, std::int64_t start_ms,
                       std::int64_t duration_ms, std::int64_t bytes) {
        const std::string now = now_utc_rfc3339();
        sql(fmt::format(
            "BEGIN; WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < {count}) "
            "INSERT INTO segments (id, recording_session_id, sequence_number, file_path, timeline_start_ms, "
            "duration_ms, file_size_bytes, status, created_at_utc) "
            "SELECT lower(hex(randomblob(16))), '{session}', {first} + i, "
            "printf('recording/segment_%06d.ts', {first} + i), {start} + i * {duration}, {duration}, {bytes}, "
            "'complete', '{now}' FROM n; COMMIT;",
            fmt::arg("count", count), fmt::arg("session", session_id), fmt::arg("first", first),
            fmt::arg("start", start_ms), fmt::arg("duration", duration_ms), fmt::arg("bytes", bytes),
            fmt::arg("now", now)));
        for (std::int64_t i = 0; i < count; ++i) {
            write_bytes(root_ / fmt::format("recording/segment_{:06}.ts", first + i), static_cast<std::size_t>(bytes));
        }
    }
    void bulk_markers(std::int64_t count, std::int64_t every_ms) {
        const std::string now = now_utc_rfc3339();
        sql(fmt::format(
            "BEGIN; WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < {count}) "
            "INSERT INTO markers (id, project_id, timestamp_ms, marker_type, text, priority, created_at_utc, "
            "updated_at_utc) SELECT lower(hex(randomblob(16))), '{project}', i * {every}, 'note', "
            "'Marker number ' || i, i % 4, '{now}', '{now}' FROM n; COMMIT;",
            fmt::arg("count", count), fmt::arg("project", project_.id), fmt::arg("every", every_ms),
            fmt::arg("now", now)));
    }
    void bulk_clips(std::int64_t count, std::int64_t every_ms, std::int64_t length_ms) {
        const std::string now = now_utc_rfc3339();
        sql(fmt::format(
            "BEGIN; WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < {count}) "
            "INSERT INTO clips (id, project_id, start_time_ms, end_time_ms, title, notes, status, target_format, "
            "created_at_utc, updated_at_utc) SELECT lower(hex(randomblob(16))), '{project}', i * {every}, "
            "i * {every} + {length}, printf('Clip %03d', i + 1), '', 'ready', 'mp4', '{now}', '{now}' FROM n; "
            "COMMIT;",
            fmt::arg("count", count), fmt::arg("project", project_.id), fmt::arg("every", every_ms),
            fmt::arg("length", length_ms), fmt::arg("now", now)));
    }

    std::string scalar(const std::string& sql) const { return raw_scalar(db(), sql); }
    void sql(const std::string& statement) const { raw_sql(db(), statement); }

private:
    std::filesystem::path root_;
    Project project_;
};

}  // namespace tarvo::testing
