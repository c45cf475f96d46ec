#include "database/migrations.hpp"

#include "database/connection.hpp"

#include <fmt/format.h>

#include <optional>

namespace tarvo {
namespace {

constexpr std::string_view kVersion1 = R"sql(
PRAGMA foreign_keys = ON;
CREATE TABLE IF NOT EXISTS projects (
    id TEXT PRIMARY KEY NOT NULL,
    name TEXT NOT NULL,
    platform TEXT NOT NULL,
    channel_name TEXT NOT NULL,
    source_url TEXT NOT NULL,
    selected_quality TEXT NOT NULL,
    started_at_utc TEXT,
    ended_at_utc TEXT,
    recording_path TEXT NOT NULL,
    status TEXT NOT NULL,
    created_at_utc TEXT NOT NULL,
    updated_at_utc TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS recording_sessions (
    id TEXT PRIMARY KEY NOT NULL,
    project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    started_at_utc TEXT NOT NULL,
    ended_at_utc TEXT,
    status TEXT NOT NULL,
    process_exit_code INTEGER,
    error_message TEXT
);
CREATE TABLE IF NOT EXISTS segments (
    id TEXT PRIMARY KEY NOT NULL,
    recording_session_id TEXT NOT NULL REFERENCES recording_sessions(id) ON DELETE CASCADE,
    sequence_number INTEGER NOT NULL,
    file_path TEXT NOT NULL,
    timeline_start_ms INTEGER NOT NULL CHECK(timeline_start_ms >= 0),
    duration_ms INTEGER NOT NULL CHECK(duration_ms > 0),
    file_size_bytes INTEGER NOT NULL CHECK(file_size_bytes >= 0),
    status TEXT NOT NULL,
    created_at_utc TEXT NOT NULL,
    UNIQUE(recording_session_id, sequence_number)
);
CREATE TABLE IF NOT EXISTS timeline_gaps (
    id TEXT PRIMARY KEY NOT NULL,
    project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    start_time_ms INTEGER NOT NULL,
    end_time_ms INTEGER NOT NULL,
    reason TEXT NOT NULL,
    CHECK(end_time_ms > start_time_ms)
);
CREATE TABLE IF NOT EXISTS markers (
    id TEXT PRIMARY KEY NOT NULL,
    project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    timestamp_ms INTEGER NOT NULL CHECK(timestamp_ms >= 0),
    marker_type TEXT NOT NULL,
    text TEXT NOT NULL,
    priority INTEGER NOT NULL DEFAULT 0,
    created_at_utc TEXT NOT NULL,
    updated_at_utc TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS clips (
    id TEXT PRIMARY KEY NOT NULL,
    project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    start_time_ms INTEGER NOT NULL CHECK(start_time_ms >= 0),
    end_time_ms INTEGER NOT NULL,
    title TEXT NOT NULL,
    notes TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL,
    target_format TEXT NOT NULL,
    created_at_utc TEXT NOT NULL,
    updated_at_utc TEXT NOT NULL,
    CHECK(end_time_ms > start_time_ms)
);
CREATE TABLE IF NOT EXISTS exports (
    id TEXT PRIMARY KEY NOT NULL,
    clip_id TEXT NOT NULL REFERENCES clips(id) ON DELETE CASCADE,
    preset TEXT NOT NULL,
    output_path TEXT NOT NULL,
    status TEXT NOT NULL,
    progress REAL NOT NULL DEFAULT 0 CHECK(progress >= 0 AND progress <= 1),
    error_message TEXT,
    created_at_utc TEXT NOT NULL,
    completed_at_utc TEXT
);
CREATE INDEX IF NOT EXISTS idx_sessions_project ON recording_sessions(project_id, started_at_utc);
CREATE INDEX IF NOT EXISTS idx_segments_session_timeline ON segments(recording_session_id, timeline_start_ms);
CREATE INDEX IF NOT EXISTS idx_gaps_project_timeline ON timeline_gaps(project_id, start_time_ms);
CREATE INDEX IF NOT EXISTS idx_markers_project_timeline ON markers(project_id, timestamp_ms);
CREATE INDEX IF NOT EXISTS idx_clips_project_created ON clips(project_id, created_at_utc);
CREATE INDEX IF NOT EXISTS idx_exports_clip_created ON exports(clip_id, created_at_utc);
PRAGMA user_version = 1;
)sql";

constexpr std::string_view kVersion2 = R"sql(
ALTER TABLE clips ADD COLUMN editor_state_json TEXT NOT NULL DEFAULT '{"canvasPreset":"source","cropX":0.5,"cropY":0.5,"zoom":1.0,"rotation":0,"volume":1.0,"muted":false,"textLayers":[]}';
ALTER TABLE clips ADD COLUMN edit_revision INTEGER NOT NULL DEFAULT 0;
ALTER TABLE exports ADD COLUMN clip_edit_revision INTEGER NOT NULL DEFAULT 0;
PRAGMA user_version = 2;
)sql";

constexpr std::string_view kVersion3 = R"sql(
CREATE TABLE recording_masters (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL UNIQUE REFERENCES projects(id) ON DELETE CASCADE,
    output_path TEXT NOT NULL,
    status TEXT NOT NULL,
    progress REAL NOT NULL DEFAULT 0,
    encoding_path TEXT,
    source_duration_ms INTEGER NOT NULL DEFAULT 0,
    source_segment_count INTEGER NOT NULL DEFAULT 0,
    error_message TEXT,
    created_at_utc TEXT NOT NULL,
    updated_at_utc TEXT NOT NULL,
    completed_at_utc TEXT
);
PRAGMA user_version = 3;
)sql";

// Which segments each full recording was built from, so that the clean-up deletes exactly
// those, and the facts of the last completed build, which a rebuild that does not complete
// hands the row back to. An older program, which judged the full recording by counts and
// durations alone, refuses a file at this version instead of cleaning it up on a guess.
constexpr std::string_view kVersion4 = R"sql(
CREATE TABLE recording_master_builds (
    id TEXT PRIMARY KEY NOT NULL,
    project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
    output_path TEXT NOT NULL,
    status TEXT NOT NULL,
    encoding_path TEXT,
    source_duration_ms INTEGER NOT NULL,
    source_segment_count INTEGER NOT NULL,
    sources_listed INTEGER NOT NULL,
    file_size_bytes INTEGER,
    file_modified_ns INTEGER,
    created_at_utc TEXT NOT NULL,
    completed_at_utc TEXT
);
CREATE TABLE recording_master_sources (
    build_id TEXT NOT NULL REFERENCES recording_master_builds(id) ON DELETE CASCADE,
    segment_id TEXT NOT NULL REFERENCES segments(id) ON DELETE CASCADE,
    file_size_bytes INTEGER NOT NULL,
    PRIMARY KEY (build_id, segment_id)
);
PRAGMA user_version = 4;
)sql";

// Which file on which disk each file the program wrote in "exports" is: that folder may lead
// to another disk, where only a file whose device and inode the program recorded is its own
// to replace, delete or show. The full recording's build records its own; the others (a clip
// export's reserved name, its output and the partial files of both jobs) are kept by name.
constexpr std::string_view kVersion5 = R"sql(
ALTER TABLE recording_master_builds ADD COLUMN file_device INTEGER;
ALTER TABLE recording_master_builds ADD COLUMN file_inode INTEGER;
CREATE TABLE export_folder_files (
    file_name TEXT PRIMARY KEY NOT NULL,
    device INTEGER NOT NULL,
    inode INTEGER NOT NULL,
    size_bytes INTEGER,
    modified_ns INTEGER
);
PRAGMA user_version = 5;
)sql";

// What each file the program wrote in "exports" holds, in a few blocks that survive what
// changes its device, inode or time (a disk plugged in again, an exFAT mount, a copy, a
// restore): the program knows its own file again by it.
constexpr std::string_view kVersion6 = R"sql(
ALTER TABLE recording_master_builds ADD COLUMN file_fingerprint TEXT;
ALTER TABLE export_folder_files ADD COLUMN fingerprint TEXT;
PRAGMA user_version = 6;
)sql";

Result<std::int64_t> read_user_version(sqlite::Connection& connection) {
    return connection.query_row("PRAGMA user_version", [](const sqlite::Statement& row) { return row.integer(0); });
}

bool supported(std::int64_t version) { return version >= 0 && version <= kCurrentSchemaVersion; }

AppError unsupported(std::int64_t version) {
    return AppError::other(fmt::format("Unsupported project database version {}", version));
}

}  // namespace

std::string_view migration_batch(std::int64_t target_version) {
    switch (target_version) {
        case 1: return kVersion1;
        case 2: return kVersion2;
        case 3: return kVersion3;
        case 4: return kVersion4;
        case 5: return kVersion5;
        case 6: return kVersion6;
        default: return {};
    }
}

namespace {

// Takes the file to the current version: all steps in one transaction when `together`, else
// one transaction per step, so that a step that fails half-way leaves nothing of itself behind
// and the file stays at its version, the steps before it kept. The version is read again
// under the write lock in case another connection migrated the file meanwhile.
Status migrate_steps(sqlite::Connection& connection, bool together) {
    std::int64_t version = 0;
    std::optional<sqlite::Transaction> transaction;
    for (;;) {
        if (!transaction) {
            TARVO_TRY(sqlite::Transaction begun, sqlite::Transaction::begin_immediate(connection));
            transaction.emplace(std::move(begun));
            TARVO_TRY(version, read_user_version(connection));
            if (!supported(version)) return unsupported(version);
        }
        if (version == kCurrentSchemaVersion) break;
        TARVO_CHECK(connection.execute_batch(migration_batch(version + 1)));
        ++version;
        if (!together) {
            TARVO_CHECK(transaction->commit());
            transaction.reset();
        }
    }
    return transaction->commit();
}

}  // namespace

Status migrate(const std::filesystem::path& database_path) {
    TARVO_TRY(sqlite::Connection connection, open_connection(database_path));

    // The common case, a current file, is answered by one read and no lock.
    TARVO_TRY(std::int64_t version, read_user_version(connection));
    if (!supported(version)) return unsupported(version);
    if (version == kCurrentSchemaVersion) return {};

    // All steps at once first: every commit is a dozen calls to the disk (a round trip each on
    // a network share), and a new project's file takes every step. Where that fails, the
    // steps are taken one by one, and those before the failing one stay. A file another program
    // holds is not waited for twice.
    Status together = migrate_steps(connection, true);
    if (together.ok() || is_busy_database(together.error())) return together;
    return migrate_steps(connection, false);
}

Result<bool> holds_project(const std::filesystem::path& database_path) {
    TARVO_TRY(sqlite::Connection connection, open_connection(database_path));
    auto count = [](const sqlite::Statement& row) { return row.integer(0); };
    TARVO_TRY(std::int64_t tables,
              connection.query_row("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'projects'",
                                   count));
    if (tables == 0) return false;
    TARVO_TRY(std::int64_t projects,
              connection.query_row("SELECT COUNT(*) FROM (SELECT 1 FROM projects LIMIT 1)", count));
    return projects > 0;
}

}  // namespace tarvo
