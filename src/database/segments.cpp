/*
 * Stores and reads the recording's segment rows and timeline gaps in the project file, each
 * function opening its own connection. Segments enter through insert_segment, move between
 * complete and incomplete through the mark functions, and are read back in timeline order by
 * list_segments, while the sequence and end queries tell a recorder where the next segment goes.
 * Gaps are added by insert_timeline_gap and lengthened at the end by extend_last_timeline_gap.
 * Listing, lookup by path and the size total join segments to recording_sessions, so they skip a
 * segment whose session row is missing; the path check and the sequence and end queries read
 * segments alone.
 */
#include "database/segments.hpp"

#include "database/connection.hpp"
#include "model/saturating.hpp"

#include <algorithm>

namespace tarvo {
namespace {

// Runs a query that yields one row and returns its first column as an integer.
Result<std::int64_t> single_integer(const std::filesystem::path& database_path, std::string_view sql) {
    TARVO_TRY(sqlite::Connection connection, open_connection(database_path));
    return connection.query_row(sql, [](const sqlite::Statement& row) { return row.integer(0); });
}

Result<Segment> read_segment(const sqlite::Statement& statement) {
    // The nine reads follow the column order of the SELECTs in list_segments and
    // find_segment_by_file_path; row.status() afterwards returns any failed read as the error.
    sqlite::Row row(statement);
    Segment segment;
    segment.id = row.text(0);
    segment.recording_session_id = row.text(1);
    segment.sequence_number = row.integer(2);
    segment.file_path = row.text(3);
    segment.timeline_start_ms = row.integer(4);
    segment.duration_ms = row.integer(5);
    segment.file_size_bytes = row.integer(6);
    segment.status = row.text(7);
    segment.created_at_utc = row.text(8);
    TARVO_CHECK(row.status());
    return segment;
}

Result<TimelineGap> read_gap(const sqlite::Statement& statement) {
    // Column order matches the SELECT of list_timeline_gaps.
    sqlite::Row row(statement);
    TimelineGap gap;
    gap.id = row.text(0);
    gap.project_id = row.text(1);
    gap.start_time_ms = row.integer(2);
    gap.end_time_ms = row.integer(3);
    gap.reason = row.text(4);
    TARVO_CHECK(row.status());
    return gap;
}

}  // namespace

Result<bool> insert_segment(const std::filesystem::path& database_path, const Segment& segment) {
    TARVO_TRY(sqlite::Connection connection, open_connection(database_path));
    // OR IGNORE skips a row that breaks a PRIMARY KEY, UNIQUE, NOT NULL or CHECK constraint
    // instead of failing: a repeated id, a repeated sequence number within a session, or a
    // duration of 0 all leave the table unchanged and return false.
    TARVO_TRY(std::int64_t changed,
              connection.execute("INSERT OR IGNORE INTO segments (id, recording_session_id, sequence_number, "
                                 "file_path, timeline_start_ms, duration_ms, file_size_bytes, status, created_at_utc) "
                                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                                 segment.id, segment.recording_session_id, segment.sequence_number, segment.file_path,
                                 segment.timeline_start_ms, segment.duration_ms, segment.file_size_bytes,
                                 segment.status, segment.created_at_utc));
    return changed > 0;
}

Status mark_segment_incomplete(const std::filesystem::path& database_path, const std::string& segment_id) {
    TARVO_TRY(sqlite::Connection connection, open_connection(database_path));
    // The status is set whatever it was before, and the changed count is dropped, so an unknown id
    // is no error.
    TARVO_TRY(std::int64_t changed, connection.execute("UPDATE segments SET status = ?1 WHERE id = ?2",
                                                       std::string(kSegmentIncomplete), segment_id));
    (void)changed;
    return ok_status();
}

namespace {

// Moves the listed rows that are `from` to `to`, in one transaction.
Status change_segment_status(const std::filesystem::path& database_path, const std::vector<std::string>& segment_ids,
                             std::string_view from, std::string_view to) {
    // An empty list returns before any connection is opened.
    if (segment_ids.empty()) return ok_status();
    TARVO_TRY(sqlite::Connection connection, open_connection(database_path));
    TARVO_TRY(sqlite::Transaction transaction, sqlite::Transaction::begin_immediate(connection));
    // One prepared statement serves every id: bound, run, then reset for the next. The status
    // guard leaves alone a row that is not in `from`, so listing a segment already in `to`, or an
    // unknown id, changes nothing.
    TARVO_TRY(sqlite::Statement update, connection.prepare("UPDATE segments SET status = ?1 WHERE id = ?2 AND status = ?3"));
    for (const std::string& id : segment_ids) {
        TARVO_CHECK(update.bind_all(std::string(to), id, std::string(from)));
        TARVO_CHECK(update.run());
        update.reset();
    }
    // A failed bind or run returns before this commit, so the moves are committed together or not
    // at all.
    return transaction.commit();
}

}  // namespace

Status mark_complete_segments_incomplete(const std::filesystem::path& database_path,
                                         const std::vector<std::string>& segment_ids) {
    return change_segment_status(database_path, segment_ids, kSegmentComplete, kSegmentIncomplete);
}

Status mark_incomplete_segments_complete(const std::filesystem::path& database_path,
                                         const std::vector<std::string>& segment_ids) {
    return change_segment_status(database_path, segment_ids, kSegmentIncomplete, kSegmentComplete);
}

Status mark_segment_complete(const std::filesystem::path& database_path, const std::string& segment_id,
                             std::int64_t duration_ms, std::int64_t file_size_bytes) {
    TARVO_TRY(sqlite::Connection connection, open_connection(database_path));
    // Only an incomplete row is completed. The duration is raised to at least 1 to meet
    // CHECK(duration_ms > 0): a measured 0 or -5 is stored as 1.
    TARVO_TRY(std::int64_t changed,
              connection.execute("UPDATE segments SET status = ?1, duration_ms = ?2, file_size_bytes = ?3 "
                                 "WHERE id = ?4 AND status = ?5",
                                 std::string(kSegmentComplete), std::max<std::int64_t>(1, duration_ms),
                                 file_size_bytes, segment_id, std::string(kSegmentIncomplete)));
    (void)changed;
    return ok_status();
}

Status set_segment_duration(const std::filesystem::path& database_path, const std::string& segment_id,
                            std::int64_t duration_ms) {
    TARVO_TRY(sqlite::Connection connection, open_connection(database_path));
    // The same floor of 1 applies here, whatever the segment's status.
    TARVO_TRY(std::int64_t changed, connection.execute("UPDATE segments SET duration_ms = ?1 WHERE id = ?2",
                                                       std::max<std::int64_t>(1, duration_ms), segment_id));
    (void)changed;
    return ok_status();
}

Result<std::vector<Segment>> list_segments(const std::filesystem::path& database_path) {
    TARVO_TRY(sqlite::Connection connection, open_connection(database_path));
    // Put in timeline order here rather than by SQLite: a day's rows outgrow its sorter's memory, which
    // then spills to temporary files; the rows mostly come in that order already.
    TARVO_TRY(std::vector<Segment> segments,
              connection.query_all("SELECT s.id, s.recording_session_id, s.sequence_number, s.file_path, "
                                   "s.timeline_start_ms, s.duration_ms, s.file_size_bytes, s.status, s.created_at_utc "
                                   "FROM segments s JOIN recording_sessions rs ON rs.id = s.recording_session_id "
                                   "ORDER BY s.rowid",
                                   read_segment));
    // The stable sort keeps rowid order among rows with equal start and sequence. Starts 5000, 0
    // and 5000 with sequences 4, 1 and 3 come out as 0/1, 5000/3, 5000/4.
    std::stable_sort(segments.begin(), segments.end(), [](const Segment& a, const Segment& b) {
        return a.timeline_start_ms != b.timeline_start_ms ? a.timeline_start_ms < b.timeline_start_ms
                                                          : a.sequence_number < b.sequence_number;
    });
    return segments;
}

Result<std::optional<Segment>> find_segment_by_file_path(const std::filesystem::path& database_path,
                                                         const std::string& file_path) {
    TARVO_TRY(sqlite::Connection connection, open_connection(database_path));
    // Several rows may name one file; the earliest on the timeline wins, and none gives an empty
    // optional.
    TARVO_TRY(std::vector<Segment> rows,
              connection.query_all(
                  "SELECT s.id, s.recording_session_id, s.sequence_number, s.file_path, s.timeline_start_ms, "
                  "s.duration_ms, s.file_size_bytes, s.status, s.created_at_utc FROM segments s "
                  "JOIN recording_sessions rs ON rs.id = s.recording_session_id WHERE s.file_path = ?1 "
                  "ORDER BY s.timeline_start_ms, s.sequence_number LIMIT 1",
                  read_segment, file_path));
    if (rows.empty()) return std::optional<Segment>();
    return std::optional<Segment>(std::move(rows.front()));
}

Result<std::unordered_set<std::string>> indexed_file_paths(const std::filesystem::path& database_path,
                                                           const std::vector<std::string>& file_paths) {
    std::unordered_set<std::string> found;
    // An empty list answers without opening the database; a path given twice appears once in the
    // set.
    if (file_paths.empty()) return found;
    TARVO_TRY(sqlite::Connection connection, open_connection(database_path));
    // The reused statement is bound, stepped once and reset for each path; no join to sessions
    // here, so a row whose session is gone still counts as indexed.
    TARVO_TRY(sqlite::Statement statement, connection.prepare("SELECT 1 FROM segments WHERE file_path = ?1 LIMIT 1"));
    for (const std::string& file_path : file_paths) {
        TARVO_CHECK(statement.bind(1, file_path));
        TARVO_TRY(bool named, statement.step());
        if (named) found.insert(file_path);
        statement.reset();
    }
    return found;
}

Result<std::int64_t> segments_size_bytes(const std::filesystem::path& database_path) {
    TARVO_TRY(sqlite::Connection connection, open_connection(database_path));
    TARVO_TRY(sqlite::Statement statement,
              connection.prepare("SELECT s.file_size_bytes FROM segments s "
                                 "JOIN recording_sessions rs ON rs.id = s.recording_session_id"));
    // Saturates rather than wraps: a damaged row must not turn the figure negative.
    std::int64_t sum = 0;
    for (;;) {
        // Rows are summed one at a time as they are stepped; an empty table gives 0.
        TARVO_TRY(bool has_row, statement.step());
        if (!has_row) return sum;
        TARVO_TRY(std::int64_t size, statement.integer(0));
        sum = saturating_add(sum, size);
    }
}

Result<std::int64_t> next_segment_sequence(const std::filesystem::path& database_path) {
    // One past the largest sequence number in the whole table, across every session: a largest of
    // 41 gives 42, and an empty table gives 0.
    return single_integer(database_path, "SELECT COALESCE(MAX(sequence_number) + 1, 0) FROM segments");
}

Result<std::int64_t> segments_end_ms(const std::filesystem::path& database_path) {
    // The sum saturates: rows of a hostile or damaged file may hold any 64-bit values, and
    // SQLite would turn an overflowing sum into a real number, which no caller can read.
    return single_integer(database_path,
                          "SELECT COALESCE(MAX(CASE "
                          "WHEN duration_ms > 0 AND timeline_start_ms > 9223372036854775807 - duration_ms "
                          "THEN 9223372036854775807 "
                          "WHEN duration_ms < 0 AND timeline_start_ms < -9223372036854775807 - 1 - duration_ms "
                          "THEN -9223372036854775807 - 1 "
                          "ELSE timeline_start_ms + duration_ms END), 0) FROM segments");
}

Status insert_timeline_gap(const std::filesystem::path& database_path, const TimelineGap& gap) {
    TARVO_TRY(sqlite::Connection connection, open_connection(database_path));
    // A plain INSERT: a gap whose end is not after its start fails on CHECK(end_time_ms >
    // start_time_ms).
    TARVO_CHECK(connection.execute(
        "INSERT INTO timeline_gaps (id, project_id, start_time_ms, end_time_ms, reason) VALUES (?1, ?2, ?3, ?4, ?5)",
        gap.id, gap.project_id, gap.start_time_ms, gap.end_time_ms, gap.reason));
    return {};
}

Result<bool> extend_last_timeline_gap(const std::filesystem::path& database_path, std::int64_t media_end_ms,
                                     std::int64_t extra_ms) {
    TARVO_TRY(sqlite::Connection connection, open_connection(database_path));
    // Only the gap or gaps with the largest end change, and only when that end is at least
    // media_end_ms, the new end cannot pass the 64-bit limit, and it stays after the start. With a
    // gap from 7000 to 9000: media end 8000 and extra 500 give 9500 and true; media end 10000
    // gives false; extra -2000 would end at 7000, not after its start, so false.
    TARVO_TRY(std::int64_t changed,
              connection.execute("UPDATE timeline_gaps SET end_time_ms = end_time_ms + ?2 "
                                 "WHERE end_time_ms = (SELECT MAX(end_time_ms) FROM timeline_gaps) "
                                 "AND end_time_ms >= ?1 AND end_time_ms <= 9223372036854775807 - MAX(?2, 0) "
                                 "AND end_time_ms + ?2 > start_time_ms",
                                 media_end_ms, extra_ms));
    return changed > 0;
}

Result<std::int64_t> gaps_end_ms(const std::filesystem::path& database_path) {
    // The largest gap end, or 0 when there are no gaps.
    return single_integer(database_path, "SELECT COALESCE(MAX(end_time_ms), 0) FROM timeline_gaps");
}

Result<std::vector<TimelineGap>> list_timeline_gaps(const std::filesystem::path& database_path) {
    TARVO_TRY(sqlite::Connection connection, open_connection(database_path));
    // Sorted by start in SQL, unlike segments; gaps with equal starts come in no set order.
    return connection.query_all(
        "SELECT id, project_id, start_time_ms, end_time_ms, reason FROM timeline_gaps ORDER BY start_time_ms",
        read_gap);
}

}  // namespace tarvo
