/*
 * Builds each sample row type with fixed values tied to the single project id, and the
 * ProjectDatabase fixture gives every test a migrated database file in its own scratch folder that
 * already holds that project. Tests add rows with the builders, then read them back through
 * scalar. scalar renders the first column of the first row as text, and count is built on top of
 * it.
 */
#include "database/support/project_database.hpp"

#include "database/migrations.hpp"
#include "database/projects.hpp"

#include <fmt/format.h>

namespace tarvo::testing {

Project sample_project() {
    Project project;
    project.id = kProjectId;
    project.name = "Evening stream";
    project.platform = "twitch";
    project.channel_name = "somechannel";
    project.source_url = "https://www.twitch.tv/somechannel";
    project.selected_quality = "best";
    project.recording_path = "/projects/Evening stream/recording";
    project.status = "ready";
    project.created_at_utc = "2024-05-01T18:00:00+00:00";
    project.updated_at_utc = "2024-05-01T18:00:00+00:00";
    return project;
}

Segment sample_segment(const std::string& session_id, std::int64_t sequence, std::int64_t start_ms,
                       std::int64_t duration_ms) {
    Segment segment;
    // Id, file path and size all come from the sequence number, so rows of one session stay
    // distinct. For example, session "s" with sequence 3 gives id "s-segment-3", file
    // "recording/segment_3.ts" and 1003 bytes.
    segment.id = session_id + "-segment-" + std::to_string(sequence);
    segment.recording_session_id = session_id;
    segment.sequence_number = sequence;
    segment.file_path = "recording/segment_" + std::to_string(sequence) + ".ts";
    segment.timeline_start_ms = start_ms;
    segment.duration_ms = duration_ms;
    segment.file_size_bytes = 1000 + sequence;
    segment.status = "complete";
    segment.created_at_utc = "2024-05-01T18:00:05.5+00:00";
    return segment;
}

TimelineGap sample_gap(const std::string& id, std::int64_t start_ms, std::int64_t end_ms) {
    TimelineGap gap;
    gap.id = id;
    gap.project_id = kProjectId;
    gap.start_time_ms = start_ms;
    gap.end_time_ms = end_ms;
    gap.reason = "stream disconnected during reconnection";
    return gap;
}

// The caller supplies the creation stamp, and both stamps get that same value, so tests control
// the stored order of markers.
Marker sample_marker(const std::string& id, std::int64_t timestamp_ms, const std::string& created_at_utc) {
    Marker marker;
    marker.id = id;
    marker.project_id = kProjectId;
    marker.timestamp_ms = timestamp_ms;
    marker.marker_type = "highlight";
    marker.text = "Marker " + id;
    marker.priority = 1;
    marker.created_at_utc = created_at_utc;
    marker.updated_at_utc = created_at_utc;
    return marker;
}

// Like sample_marker, both stamps take the caller's value; the clip starts with empty notes and
// edit revision 0.
Clip sample_clip(const std::string& id, std::int64_t start_ms, std::int64_t end_ms, const std::string& created_at_utc) {
    Clip clip;
    clip.id = id;
    clip.project_id = kProjectId;
    clip.start_time_ms = start_ms;
    clip.end_time_ms = end_ms;
    clip.title = "Clip " + id;
    clip.notes = "";
    clip.status = "ready";
    clip.target_format = "mp4";
    clip.created_at_utc = created_at_utc;
    clip.updated_at_utc = created_at_utc;
    clip.edit_revision = 0;
    return clip;
}

void ProjectDatabase::SetUp() {
    db_ = folder_.path() / "project.db";
    // Migration must come first because the project row needs the schema. A fatal assertion in
    // SetUp ends the test before its body runs.
    auto migrated = migrate(db_);
    ASSERT_TRUE(migrated.ok()) << migrated.error().display();
    auto inserted = insert_project(db_, sample_project());
    ASSERT_TRUE(inserted.ok()) << inserted.error().display();
}

std::string ProjectDatabase::scalar(const std::string& sql) const {
    auto connection = raw_connection(db_);
    // Readers are tried in turn and the first one that succeeds gives the text. A column that none
    // can read passes the last error on.
    auto value = connection.query_row(sql, [](const sqlite::Statement& row) -> Result<std::string> {
        // A NULL column is reported as the word "NULL" before any reader is tried.
        if (row.column_type(0) == 5 /* SQLITE_NULL */) return std::string("NULL");
        auto text = row.optional_text(0);
        if (text.ok()) return **text;
        auto integer = row.integer(0);
        if (integer.ok()) return std::to_string(*integer);
        auto real = row.real(0);
        if (real.ok()) return fmt::format("{}", *real);
        return real.error();
    });
    // A failure comes back as "<message>" instead of throwing, so an EXPECT_EQ against it fails
    // and shows the error.
    if (!value.ok()) return "<" + value.error().display() + ">";
    return *value;
}

std::int64_t ProjectDatabase::count(const std::string& table) const {
    // The table name is pasted into the SQL unquoted. If scalar returned its "<...>" error text,
    // std::stoll throws.
    return std::stoll(scalar("SELECT COUNT(*) FROM " + table));
}

}  // namespace tarvo::testing
