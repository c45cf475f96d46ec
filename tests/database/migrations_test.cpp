#include "database/connection.hpp"
#include "database/migrations.hpp"
#include "database/support/temp_database.hpp"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

using testing::column_names;
using testing::exec;
using testing::file_bytes;
using testing::schema_names;
using testing::user_version;

// Compared as a whole vector against schema_names, so both the names and their order must match;
// they are listed alphabetically.
const std::vector<std::string> kTables = {"clips",
                                          "export_folder_files",
                                          "exports",
                                          "markers",
                                          "projects",
                                          "recording_master_builds",
                                          "recording_master_sources",
                                          "recording_masters",
                                          "recording_sessions",
                                          "segments",
                                          "timeline_gaps"};
// The six named indexes of a current file, compared the same way as kTables.
const std::vector<std::string> kIndexes = {"idx_clips_project_created",    "idx_exports_clip_created",
                                           "idx_gaps_project_timeline",    "idx_markers_project_timeline",
                                           "idx_segments_session_timeline", "idx_sessions_project"};

// A few rows written the way an older build of the program left them.
constexpr const char* kOldRows = R"sql(
INSERT INTO projects VALUES ('p1', 'Show', 'twitch', 'chan', 'https://www.twitch.tv/chan', 'best',
    '2024-01-01T10:00:00+00:00', NULL, '/x/recording', 'stopped', '2024-01-01T10:00:00+00:00', '2024-01-01T11:00:00+00:00');
INSERT INTO recording_sessions (id, project_id, started_at_utc, status) VALUES ('s1', 'p1', '2024-01-01T10:00:00+00:00', 'stopped');
INSERT INTO segments VALUES ('g1', 's1', 0, 'recording/segment_000000.ts', 0, 5000, 100, 'complete', '2024-01-01T10:00:05+00:00');
INSERT INTO clips (id, project_id, start_time_ms, end_time_ms, title, notes, status, target_format, created_at_utc, updated_at_utc)
    VALUES ('c1', 'p1', 0, 5000, 'Clip', '', 'ready', 'mp4', '2024-01-01T10:10:00+00:00', '2024-01-01T10:10:00+00:00');
INSERT INTO exports (id, clip_id, preset, output_path, status, progress, created_at_utc)
    VALUES ('e1', 'c1', 'mp4-default', '/x/exports/Clip.mp4', 'completed', 1, '2024-01-01T10:11:00+00:00');
)sql";

// Each test gets its own TempFolder, and the database file inside it is created by the first
// write.
class Migrations : public ::testing::Test {
protected:
    std::filesystem::path db() const { return folder_.path() / "project.db"; }

    // A file at `version`, built with the batches that led there.
    void make_file_at(std::int64_t version) {
        // The batches run in order through exec, not through migrate, and the file's user_version
        // must then equal `version`; for example, 3 runs batches 1, 2 and 3 and expects 3.
        for (std::int64_t v = 1; v <= version; ++v) exec(db(), std::string(migration_batch(v)));
        ASSERT_EQ(user_version(db()), version);
    }

    // Opens a fresh raw connection for every query. A failed query returns its error inside angle
    // brackets instead of failing the test, so a wrong expectation prints the engine's message.
    std::string scalar_text(const std::string& sql) {
        auto connection = testing::raw_connection(db());
        auto value = connection.query_row(sql, [](const sqlite::Statement& s) { return s.text(0); });
        if (!value.ok()) return "<" + value.error().display() + ">";
        return *value;
    }

    testing::TempFolder folder_;
};

TEST_F(Migrations, FreshFileReachesTheCurrentLayout) {
    auto status = migrate(db());
    ASSERT_TRUE(status.ok()) << status.error().display();
    // Starting from no file at all, a single migrate reaches version 6.
    EXPECT_EQ(user_version(db()), 6);
    EXPECT_EQ(schema_names(db(), "table"), kTables);
    EXPECT_EQ(schema_names(db(), "index"), kIndexes);

    EXPECT_EQ(column_names(db(), "clips"),
              (std::vector<std::string>{"id", "project_id", "start_time_ms", "end_time_ms", "title", "notes", "status",
                                        "target_format", "created_at_utc", "updated_at_utc", "editor_state_json",
                                        "edit_revision"}));
    EXPECT_EQ(column_names(db(), "exports").back(), "clip_edit_revision");
    EXPECT_EQ(column_names(db(), "recording_masters").size(), 12u);
    EXPECT_EQ(scalar_text("SELECT dflt_value FROM pragma_table_info('clips') WHERE name = 'editor_state_json'"),
              "'" + std::string(kDefaultEditorStateJson) + "'");
}

TEST_F(Migrations, ColumnsAndIndexesAreThoseOfTheFileFormat) {
    ASSERT_TRUE(migrate(db()).ok());
    // Each column as "name type notnull default pk", in table order.
    const auto columns = [&](const std::string& table) {
        // One string per table. Take "id TEXT 1 - 1": a TEXT column, NOT NULL, no default (printed
        // as '-'), and first column of the primary key. A composite key numbers its columns 1 and
        // 2, as recording_master_sources shows.
        return scalar_text("SELECT group_concat(name || ' ' || type || ' ' || \"notnull\" || ' ' || "
                           "COALESCE(dflt_value, '-') || ' ' || pk, ', ') FROM "
                           "(SELECT * FROM pragma_table_info('" + table + "') ORDER BY cid)");
    };
    const std::string state_default = "'" + std::string(kDefaultEditorStateJson) + "'";
    const std::vector<std::pair<std::string, std::string>> tables = {
        {"projects",
         "id TEXT 1 - 1, name TEXT 1 - 0, platform TEXT 1 - 0, channel_name TEXT 1 - 0, source_url TEXT 1 - 0, "
         "selected_quality TEXT 1 - 0, started_at_utc TEXT 0 - 0, ended_at_utc TEXT 0 - 0, "
         "recording_path TEXT 1 - 0, status TEXT 1 - 0, created_at_utc TEXT 1 - 0, updated_at_utc TEXT 1 - 0"},
        {"recording_sessions",
         "id TEXT 1 - 1, project_id TEXT 1 - 0, started_at_utc TEXT 1 - 0, ended_at_utc TEXT 0 - 0, "
         "status TEXT 1 - 0, process_exit_code INTEGER 0 - 0, error_message TEXT 0 - 0"},
        {"segments",
         "id TEXT 1 - 1, recording_session_id TEXT 1 - 0, sequence_number INTEGER 1 - 0, file_path TEXT 1 - 0, "
         "timeline_start_ms INTEGER 1 - 0, duration_ms INTEGER 1 - 0, file_size_bytes INTEGER 1 - 0, "
         "status TEXT 1 - 0, created_at_utc TEXT 1 - 0"},
        {"timeline_gaps",
         "id TEXT 1 - 1, project_id TEXT 1 - 0, start_time_ms INTEGER 1 - 0, end_time_ms INTEGER 1 - 0, "
         "reason TEXT 1 - 0"},
        {"markers",
         "id TEXT 1 - 1, project_id TEXT 1 - 0, timestamp_ms INTEGER 1 - 0, marker_type TEXT 1 - 0, "
         "text TEXT 1 - 0, priority INTEGER 1 0 0, created_at_utc TEXT 1 - 0, updated_at_utc TEXT 1 - 0"},
        {"clips",
         "id TEXT 1 - 1, project_id TEXT 1 - 0, start_time_ms INTEGER 1 - 0, end_time_ms INTEGER 1 - 0, "
         "title TEXT 1 - 0, notes TEXT 1 '' 0, status TEXT 1 - 0, target_format TEXT 1 - 0, "
         "created_at_utc TEXT 1 - 0, updated_at_utc TEXT 1 - 0, editor_state_json TEXT 1 " + state_default +
             " 0, edit_revision INTEGER 1 0 0"},
        {"exports",
         "id TEXT 1 - 1, clip_id TEXT 1 - 0, preset TEXT 1 - 0, output_path TEXT 1 - 0, status TEXT 1 - 0, "
         "progress REAL 1 0 0, error_message TEXT 0 - 0, created_at_utc TEXT 1 - 0, completed_at_utc TEXT 0 - 0, "
         "clip_edit_revision INTEGER 1 0 0"},
        {"recording_masters",
         "id TEXT 0 - 1, project_id TEXT 1 - 0, output_path TEXT 1 - 0, status TEXT 1 - 0, progress REAL 1 0 0, "
         "encoding_path TEXT 0 - 0, source_duration_ms INTEGER 1 0 0, source_segment_count INTEGER 1 0 0, "
         "error_message TEXT 0 - 0, created_at_utc TEXT 1 - 0, updated_at_utc TEXT 1 - 0, "
         "completed_at_utc TEXT 0 - 0"},
        {"recording_master_builds",
         "id TEXT 1 - 1, project_id TEXT 1 - 0, output_path TEXT 1 - 0, status TEXT 1 - 0, encoding_path TEXT 0 - 0, "
         "source_duration_ms INTEGER 1 - 0, source_segment_count INTEGER 1 - 0, sources_listed INTEGER 1 - 0, "
         "file_size_bytes INTEGER 0 - 0, file_modified_ns INTEGER 0 - 0, created_at_utc TEXT 1 - 0, "
         "completed_at_utc TEXT 0 - 0, file_device INTEGER 0 - 0, file_inode INTEGER 0 - 0, "
         "file_fingerprint TEXT 0 - 0"},
        {"recording_master_sources",
         "build_id TEXT 1 - 1, segment_id TEXT 1 - 2, file_size_bytes INTEGER 1 - 0"},
        {"export_folder_files",
         "file_name TEXT 1 - 1, device INTEGER 1 - 0, inode INTEGER 1 - 0, size_bytes INTEGER 0 - 0, "
         "modified_ns INTEGER 0 - 0, fingerprint TEXT 0 - 0"},
    };
    // Streaming the table name means a mismatch reports which table differs.
    for (const auto& [table, expected] : tables) EXPECT_EQ(columns(table), expected) << table;

    // Each index as "table: column order, column order", ascending throughout.
    const std::vector<std::pair<std::string, std::string>> indexes = {
        {"idx_sessions_project", "recording_sessions: project_id 0, started_at_utc 0"},
        {"idx_segments_session_timeline", "segments: recording_session_id 0, timeline_start_ms 0"},
        {"idx_gaps_project_timeline", "timeline_gaps: project_id 0, start_time_ms 0"},
        {"idx_markers_project_timeline", "markers: project_id 0, timestamp_ms 0"},
        {"idx_clips_project_created", "clips: project_id 0, created_at_utc 0"},
        {"idx_exports_clip_created", "exports: clip_id 0, created_at_utc 0"},
    };
    for (const auto& [index, expected] : indexes) {
        EXPECT_EQ(scalar_text("SELECT (SELECT tbl_name FROM sqlite_master WHERE name = '" + index + "') || ': ' || "
                              "group_concat(name || ' ' || \"desc\", ', ') FROM (SELECT * FROM pragma_index_xinfo('" +
                              index + "') WHERE key = 1 ORDER BY seqno)"),
                  expected)
            << index;
    }
}

TEST_F(Migrations, EveryForeignKeyCascades) {
    ASSERT_TRUE(migrate(db()).ok());
    struct Key {
        std::string table, column, parent;
    };
    const std::vector<Key> keys = {{"recording_sessions", "project_id", "projects"},
                                   {"segments", "recording_session_id", "recording_sessions"},
                                   {"timeline_gaps", "project_id", "projects"},
                                   {"markers", "project_id", "projects"},
                                   {"clips", "project_id", "projects"},
                                   {"exports", "clip_id", "clips"},
                                   {"recording_masters", "project_id", "projects"},
                                   {"recording_master_builds", "project_id", "projects"},
                                   {"recording_master_sources", "build_id", "recording_master_builds"},
                                   {"recording_master_sources", "segment_id", "segments"}};
    // Each row must read "parent.id CASCADE", for example "projects.id CASCADE" for
    // markers.project_id.
    for (const auto& key : keys) {
        EXPECT_EQ(scalar_text("SELECT \"table\" || '.' || \"to\" || ' ' || on_delete FROM pragma_foreign_key_list('" +
                              key.table + "') WHERE \"from\" = '" + key.column + "'"),
                  key.parent + ".id CASCADE")
            << key.table;
    }
}

TEST_F(Migrations, ConstraintsOfTheLayoutHold) {
    ASSERT_TRUE(migrate(db()).ok());
    // The seeded rows supply parents p1, s1 and c1, so each refused insert fails only on the
    // constraint it targets.
    exec(db(), kOldRows);
    auto connection = open_connection(db());
    ASSERT_TRUE(connection.ok());
    // In order: a missing session, sequence 0 already used by g1 in s1, a zero duration, an empty
    // gap, progress above 1, and two masters for one project. The first refusal shows that this
    // connection enforces foreign keys, which the cascade below needs.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"INSERT INTO segments VALUES ('g2', 'nope', 1, 'recording/x.ts', 0, 5000, 1, 'complete', 't')",
         "FOREIGN KEY constraint failed"},
        {"INSERT INTO segments VALUES ('g2', 's1', 0, 'recording/x.ts', 0, 5000, 1, 'complete', 't')",
         "UNIQUE constraint failed: segments.recording_session_id, segments.sequence_number"},
        {"INSERT INTO segments VALUES ('g2', 's1', 1, 'recording/x.ts', 0, 0, 1, 'complete', 't')",
         "CHECK constraint failed: duration_ms > 0"},
        {"INSERT INTO timeline_gaps VALUES ('t1', 'p1', 5, 5, 'r')", "CHECK constraint failed: end_time_ms > start_time_ms"},
        {"INSERT INTO exports (id, clip_id, preset, output_path, status, progress, created_at_utc) "
         "VALUES ('e2', 'c1', 'p', 'o', 's', 1.5, 't')",
         "CHECK constraint failed: progress >= 0 AND progress <= 1"},
        {"INSERT INTO recording_masters (id, project_id, output_path, status, created_at_utc, updated_at_utc) "
         "VALUES ('m1', 'p1', 'o', 's', 't', 't'), ('m2', 'p1', 'o', 's', 't', 't')",
         "UNIQUE constraint failed: recording_masters.project_id"},
    };
    for (const auto& [sql, message] : refused) {
        auto result = connection->execute(sql);
        ASSERT_FALSE(result.ok()) << sql;
        // detail() is the engine's message without the "Database error: " prefix that display()
        // adds.
        EXPECT_EQ(result.error().detail(), message);
    }
    // Deleting a clip takes its exports along.
    ASSERT_TRUE(connection->execute("DELETE FROM clips WHERE id = 'c1'").ok());
    EXPECT_EQ(scalar_text("SELECT CAST(COUNT(*) AS TEXT) FROM exports"), "0");
}

TEST_F(Migrations, OlderFilesUpgradeAndKeepTheirRows) {
    // Each version starts from a removed file, so nothing carries over from the pass before.
    for (std::int64_t version : {1, 2, 3, 4, 5}) {
        SCOPED_TRACE(version);
        std::filesystem::remove(db());
        make_file_at(version);
        // projects and segments are inserted with no column list, so kOldRows fits every version
        // only while those tables keep the columns they had at version 1.
        exec(db(), kOldRows);
        auto status = migrate(db());
        ASSERT_TRUE(status.ok()) << status.error().display();
        EXPECT_EQ(user_version(db()), 6);
        EXPECT_EQ(schema_names(db(), "table"), kTables);
        // Rows from before the editor columns existed pick up their defaults: the default JSON and
        // revision 0.
        EXPECT_EQ(scalar_text("SELECT title || '|' || editor_state_json || '|' || edit_revision FROM clips"),
                  "Clip|" + std::string(kDefaultEditorStateJson) + "|0");
        EXPECT_EQ(scalar_text("SELECT status || '|' || clip_edit_revision FROM exports"), "completed|0");
        EXPECT_EQ(scalar_text("SELECT file_path FROM segments"), "recording/segment_000000.ts");
        EXPECT_EQ(scalar_text("SELECT name || ' ' || status FROM projects"), "Show stopped");
    }
}

TEST_F(Migrations, CurrentFileIsOnlyRead) {
    ASSERT_TRUE(migrate(db()).ok());
    exec(db(), kOldRows);
    const std::string before = file_bytes(db());
    ASSERT_TRUE(migrate(db()).ok());
    // Migrating a file that is already current must not change a single byte of it.
    EXPECT_EQ(file_bytes(db()), before);
}

TEST_F(Migrations, UnknownVersionsAreRefusedBeforeAnyWrite) {
    // Versions above the current one and negative versions alike are refused.
    for (std::int64_t version : {7, -1, 1000}) {
        SCOPED_TRACE(version);
        std::filesystem::remove(db());
        exec(db(), "CREATE TABLE keep (x); PRAGMA user_version = " + std::to_string(version) + ";");
        const std::string before = file_bytes(db());
        auto status = migrate(db());
        ASSERT_FALSE(status.ok());
        // A refused version is ErrorKind::Other, whereas a file that cannot be opened is
        // ErrorKind::Database, as the last test shows.
        EXPECT_EQ(status.error().kind(), ErrorKind::Other);
        EXPECT_EQ(status.error().display(), "Unsupported project database version " + std::to_string(version));
        // The file's bytes are unchanged, so the refusal comes before any write.
        EXPECT_EQ(file_bytes(db()), before);
    }
}

TEST_F(Migrations, FailedStepLeavesThePreviousVersionWhole) {
    // A version-1 file where the last column of the version-2 step already exists: the
    // step fails at its third statement, and its first two must not survive.
    make_file_at(1);
    // Adding the column by hand makes that column's addition in the version-2 step fail.
    exec(db(), "ALTER TABLE exports ADD COLUMN clip_edit_revision INTEGER NOT NULL DEFAULT 0;");
    auto status = migrate(db());
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().display(), "Database error: duplicate column name: clip_edit_revision");
    // The version is still 1 and clips still has its 10 columns, so the step's earlier additions
    // did not survive.
    EXPECT_EQ(user_version(db()), 1);
    EXPECT_EQ(column_names(db(), "clips").size(), 10u);

    // Once the obstacle is gone the same file migrates; it was never left half-way.
    exec(db(), "ALTER TABLE exports DROP COLUMN clip_edit_revision;");
    status = migrate(db());
    ASSERT_TRUE(status.ok()) << status.error().display();
    // With the obstacle gone, all remaining steps run and clips gains both of its columns.
    EXPECT_EQ(user_version(db()), 6);
    EXPECT_EQ(column_names(db(), "clips").size(), 12u);
}

TEST_F(Migrations, ExistingFullRecordingTableStopsVersionThree) {
    make_file_at(2);
    exec(db(), "CREATE TABLE recording_masters (id TEXT);");
    auto status = migrate(db());
    ASSERT_FALSE(status.ok());
    // The version-3 step fails because the table is already there, and the file stays at version
    // 2.
    EXPECT_EQ(status.error().display(), "Database error: table recording_masters already exists");
    EXPECT_EQ(user_version(db()), 2);
}

TEST_F(Migrations, ANewFileTakesEveryStepInOneCommit) {
    // Every commit costs a dozen calls to the disk (round trips on a network share): the
    // header's change counter, raised once by each write transaction, tells how many there were.
    ASSERT_TRUE(migrate(db()).ok());
    EXPECT_EQ(user_version(db()), 6);
    // Bytes 24 to 27 of the SQLite header hold the file change counter, stored big-endian.
    const std::string header = file_bytes(db()).substr(24, 4);
    ASSERT_EQ(header.size(), 4u);
    // Each byte goes through unsigned char first so that values above 127 do not sign-extend; for
    // example, bytes 00 00 00 01 give 1.
    const auto counter = (static_cast<std::uint32_t>(static_cast<unsigned char>(header[0])) << 24) |
                         (static_cast<std::uint32_t>(static_cast<unsigned char>(header[1])) << 16) |
                         (static_cast<std::uint32_t>(static_cast<unsigned char>(header[2])) << 8) |
                         static_cast<std::uint32_t>(static_cast<unsigned char>(header[3]));
    // A counter of 1 means the whole migration from 0 to 6 was a single write transaction.
    EXPECT_EQ(counter, 1u);
}

TEST_F(Migrations, StepsBeforeTheFailingOneStayCommitted) {
    // From version 0 the first two steps succeed; the third fails on its own.
    exec(db(), "CREATE TABLE recording_masters (id TEXT);");
    ASSERT_FALSE(migrate(db()).ok());
    // Unlike the single commit of a successful run, the failed run keeps versions 1 and 2: the
    // version is 2 and clips already has 12 columns.
    EXPECT_EQ(user_version(db()), 2);
    EXPECT_EQ(column_names(db(), "clips").size(), 12u);
}

TEST_F(Migrations, VersionZeroWithExistingTablesMigrates) {
    make_file_at(1);
    exec(db(), kOldRows);
    // Tables and rows are present but the version reads 0, and migrate still reaches 6 without
    // losing the clip.
    exec(db(), "PRAGMA user_version = 0;");
    auto status = migrate(db());
    ASSERT_TRUE(status.ok()) << status.error().display();
    EXPECT_EQ(user_version(db()), 6);
    EXPECT_EQ(scalar_text("SELECT title FROM clips"), "Clip");
}

TEST_F(Migrations, FolderInPlaceOfTheFileIsADatabaseError) {
    std::filesystem::create_directory(db());  // a folder where the file should be
    auto status = migrate(db());
    ASSERT_FALSE(status.ok());
    // A folder where the file should be is reported as ErrorKind::Database, not ErrorKind::Other.
    EXPECT_EQ(status.error().kind(), ErrorKind::Database);
}

}  // namespace
}  // namespace tarvo
