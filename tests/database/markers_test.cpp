#include "database/markers.hpp"
#include "database/support/project_database.hpp"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

using testing::sample_marker;

class Markers : public testing::ProjectDatabase {};

TEST_F(Markers, ListedByTimeThenCreation) {
    ASSERT_TRUE(insert_marker(db(), sample_marker("b", 5000, "2024-05-01T18:10:00.2+00:00")).ok());
    ASSERT_TRUE(insert_marker(db(), sample_marker("a", 5000, "2024-05-01T18:10:00.1+00:00")).ok());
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

}  // namespace
}  // namespace tarvo
