#include "database/clips.hpp"
#include "database/connection.hpp"
#include "database/markers.hpp"
#include "database/support/project_database.hpp"
#include "model/clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

namespace tarvo {
namespace {

using testing::sample_marker;

class Markers : public testing::ProjectDatabase {};

// Markers at the same time come in the order they were added, also when the wall clock stepped
// back between them and the later one carries the older stamp.
TEST_F(Markers, ListedByTimeThenCreation) {
    ASSERT_TRUE(insert_marker(db(), sample_marker("a", 5000, now_utc_rfc3339())).ok());
    step_wall_clock_for_tests(-std::chrono::hours(1));
    const std::string stepped_back = now_utc_rfc3339();
    step_wall_clock_for_tests(std::chrono::hours(1));
    ASSERT_TRUE(insert_marker(db(), sample_marker("b", 5000, stepped_back)).ok());
    ASSERT_TRUE(insert_marker(db(), sample_marker("c", 1000, "2024-05-01T18:20:00+00:00")).ok());
    auto markers = list_markers(db());
    ASSERT_TRUE(markers.ok()) << markers.error().display();
    ASSERT_EQ(markers->size(), 3u);
    EXPECT_EQ((*markers)[0].id, "c");
    EXPECT_EQ((*markers)[1].id, "a");
    EXPECT_EQ((*markers)[2].id, "b");
    const Marker& first = (*markers)[0];
    EXPECT_EQ(first.project_id, testing::kProjectId);
    EXPECT_EQ(first.timestamp_ms, 1000);
    EXPECT_EQ(first.marker_type, "highlight");
    EXPECT_EQ(first.text, "Marker c");
    EXPECT_EQ(first.priority, 1);
    EXPECT_EQ(first.updated_at_utc, "2024-05-01T18:20:00+00:00");
}

TEST_F(Markers, UpdateStoresTheEditableFieldsOnly) {
    ASSERT_TRUE(insert_marker(db(), sample_marker("m", 5000, "2024-05-01T18:10:00+00:00")).ok());
    Marker changed = sample_marker("m", 7000, "2099-01-01T00:00:00+00:00");
    changed.marker_type = "note";
    changed.text = "It's \"quoted\"; DROP TABLE markers; --";
    changed.priority = 3;
    changed.updated_at_utc = "2024-05-01T18:30:00+00:00";
    ASSERT_TRUE(update_marker_row(db(), changed).ok());
    auto markers = list_markers(db());
    ASSERT_EQ(markers->size(), 1u);
    const Marker& stored = markers->front();
    EXPECT_EQ(stored.timestamp_ms, 7000);
    EXPECT_EQ(stored.marker_type, "note");
    EXPECT_EQ(stored.text, changed.text);
    EXPECT_EQ(stored.priority, 3);
    EXPECT_EQ(stored.updated_at_utc, "2024-05-01T18:30:00+00:00");
    EXPECT_EQ(stored.created_at_utc, "2024-05-01T18:10:00+00:00");
}

TEST_F(Markers, MissingOrForeignMarkerIsNotFound) {
    ASSERT_TRUE(insert_marker(db(), sample_marker("m", 5000, "2024-05-01T18:10:00+00:00")).ok());
    Marker missing = sample_marker("nope", 1, "t");
    Marker foreign = sample_marker("m", 1, "t");
    foreign.project_id = "another-project";
    for (const Marker& marker : {missing, foreign}) {
        auto updated = update_marker_row(db(), marker);
        ASSERT_FALSE(updated.ok());
        EXPECT_EQ(updated.error().kind(), ErrorKind::Validation);
        EXPECT_EQ(updated.error().display(), "Marker was not found");
        auto deleted = delete_marker_row(db(), marker.project_id, marker.id);
        ASSERT_FALSE(deleted.ok());
        EXPECT_EQ(deleted.error().display(), "Marker was not found");
    }
    EXPECT_EQ(count("markers"), 1);
    ASSERT_TRUE(delete_marker_row(db(), testing::kProjectId, "m").ok());
    EXPECT_EQ(count("markers"), 0);
}

TEST_F(Markers, NegativeTimeIsRefusedByTheEngine) {
    auto inserted = insert_marker(db(), sample_marker("m", -1, "t"));
    ASSERT_FALSE(inserted.ok());
    EXPECT_EQ(inserted.error().display(), "Database error: CHECK constraint failed: timestamp_ms >= 0");
}

// Another connection holds the database's write lock (a database browser, a backup, a slow
// disk): every write of what the user changed in markers, notes and clips is one short try
// that gives its thread back with "database is locked" (the caller waits on a timer and tries
// again), and the same write succeeds once the lock is gone.
TEST_F(Markers, TheUsersEditsTryBrieflyWhileAnotherConnectionWrites) {
    for (const char* id : {"changed", "deleted"}) {
        ASSERT_TRUE(insert_marker(db(), sample_marker(id, 1000, "t")).ok());
        ASSERT_TRUE(insert_clip(db(), testing::sample_clip(id, 0, 4000, "t")).ok());
    }
    struct Edit {
        const char* name;
        std::function<Status()> write;
    };
    const std::vector<Edit> edits = {
        {"add a marker", [&] { return insert_marker(db(), sample_marker("added", 1000, "t")); }},
        {"change a marker", [&] { return update_marker_row(db(), sample_marker("changed", 2000, "t")); }},
        {"delete a marker", [&] { return delete_marker_row(db(), testing::kProjectId, "deleted"); }},
        {"add a clip", [&] { return insert_clip(db(), testing::sample_clip("added", 0, 4000, "t")); }},
        {"change a clip", [&] { return update_clip_row(db(), testing::sample_clip("changed", 0, 6000, "t")); }},
        {"delete a clip", [&] { return delete_clip_checked(db(), testing::kProjectId, "deleted"); }},
    };
    auto holder = open_connection(db());
    ASSERT_TRUE(holder.ok());
    ASSERT_TRUE(holder->execute_batch("BEGIN IMMEDIATE").ok());
    for (const Edit& edit : edits) {
        const auto start = std::chrono::steady_clock::now();
        Status refused = edit.write();
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(refused.ok()) << edit.name;
        EXPECT_TRUE(is_busy_database(refused.error())) << edit.name << ": " << refused.error().display();
        // Well below the usual 5000 ms, which would hold a runtime thread per waiting edit.
        EXPECT_LT(took, std::chrono::milliseconds(2000)) << edit.name;
    }
    ASSERT_TRUE(holder->execute_batch("COMMIT").ok());
    for (const Edit& edit : edits) {
        Status written = edit.write();
        EXPECT_TRUE(written.ok()) << edit.name << ": " << written.error().display();
    }
    EXPECT_EQ(count("markers"), 2);
    EXPECT_EQ(count("clips"), 2);
}

// A handed-over database can make any failure say "database is locked" (a trigger's RAISE):
// only the engine's result code tells another connection's lock, so the failure is answered
// at once as the failure it is, and a real lock from another connection still reads as busy.
TEST_F(Markers, OnlyTheEnginesResultCodeTellsALock) {
    ASSERT_TRUE(insert_marker(db(), sample_marker("kept", 1000, "t")).ok());
    auto crafted = open_connection(db());
    ASSERT_TRUE(crafted.ok());
    ASSERT_TRUE(crafted
                    ->execute_batch("CREATE TRIGGER looks_locked BEFORE DELETE ON markers "
                                    "BEGIN SELECT RAISE(ABORT, 'database is locked'); END")
                    .ok());
    Status refused = delete_marker_row(db(), testing::kProjectId, "kept");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(), "Database error: database is locked");
    EXPECT_FALSE(is_busy_database(refused.error()));

    ASSERT_TRUE(crafted->execute_batch("BEGIN EXCLUSIVE").ok());
    Status locked = insert_marker(db(), sample_marker("added", 1000, "t"));
    ASSERT_FALSE(locked.ok());
    EXPECT_TRUE(is_busy_database(locked.error())) << locked.error().display();
    ASSERT_TRUE(crafted->execute_batch("COMMIT").ok());
}

}  // namespace
}  // namespace tarvo
