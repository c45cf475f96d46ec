/*
 * Checks the export row functions. insert_export queues a row at progress 0 with the clip's edit
 * revision. update_export_progress clamps the progress and either sets or clears the error and the
 * completion time. recover_interrupted_exports fails only queued and exporting rows. SetUp adds
 * clip c1 and its export e1, and row() reads chosen columns of e1.
 */
#include "database/clips.hpp"
#include "database/exports.hpp"
#include "database/support/project_database.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tarvo {
namespace {

using testing::kProjectId;

class Exports : public testing::ProjectDatabase {
protected:
    void SetUp() override {
        ProjectDatabase::SetUp();
        ASSERT_TRUE(insert_clip(db(), testing::sample_clip("c1", 0, 5000, "2024-05-01T18:10:00+00:00")).ok());
        ASSERT_TRUE(insert_export(db(), "e1", "c1", 4, "/projects/Show/exports/Clip 1.mp4").ok());
    }

    std::string row(const std::string& columns) {
        return scalar("SELECT " + columns + " FROM exports WHERE id = 'e1'");
    }
};

TEST_F(Exports, QueuedExportRecordsTheClipRevision) {
    EXPECT_EQ(row("preset || '|' || output_path || '|' || status || '|' || progress || '|' || clip_edit_revision"),
              "mp4-default|/projects/Show/exports/Clip 1.mp4|queued|0.0|4");
    // On insert, error_message and completed_at_utc are NULL and the stamp is a UTC time.
    EXPECT_EQ(row("error_message IS NULL AND completed_at_utc IS NULL AND created_at_utc LIKE '20%+00:00'"), "1");

    auto orphan = insert_export(db(), "e2", "no-such-clip", 0, "/x.mp4");
    ASSERT_FALSE(orphan.ok());
    EXPECT_EQ(orphan.error().display(), "Database error: FOREIGN KEY constraint failed");
}

TEST_F(Exports, PathBytesThatAreNotUtf8BecomeReplacementCharacters) {
    // The lone byte that is not valid UTF-8 is stored as U+FFFD. The valid four-byte sequence is
    // kept as it is.
    ASSERT_TRUE(insert_export(db(), "e2", "c1", 0, std::string("/exports/caf\xE9 \xF0\x9F\x8E\xAC.mp4")).ok());
    EXPECT_EQ(scalar("SELECT output_path FROM exports WHERE id = 'e2'"), "/exports/caf\uFFFD \U0001F3AC.mp4");
}

TEST_F(Exports, ProgressIsClampedAndTheEndReplacedOnEveryCall) {
    struct Case {
        double progress;
        std::string stored;
    };
    // 1.7 is clamped to 1.0 and -0.2 to 0.0, while 0.35 is stored unchanged.
    for (const Case& c : std::vector<Case>{{1.7, "1.0"}, {-0.2, "0.0"}, {0.35, "0.35"}}) {
        ASSERT_TRUE(update_export_progress(db(), "e1", "exporting", c.progress, std::nullopt, false).ok());
        EXPECT_EQ(row("progress || ''"), c.stored) << c.progress;
    }
    // The final argument sets completed_at_utc, and the error message is stored along with it.
    ASSERT_TRUE(update_export_progress(db(), "e1", "failed", 0, std::string("ffmpeg exited with 1"), true).ok());
    EXPECT_EQ(row("status || '|' || error_message || '|' || (completed_at_utc IS NOT NULL)"),
              "failed|ffmpeg exited with 1|1");
    // A later call with no error and false clears both the error message and the completion time.
    ASSERT_TRUE(update_export_progress(db(), "e1", "exporting", 0.5, std::nullopt, false).ok());
    EXPECT_EQ(row("(error_message IS NULL) || (completed_at_utc IS NULL)"), "11");

    // A broken progress is refused by the column, not stored.
    auto nan = update_export_progress(db(), "e1", "exporting", std::nan(""), std::nullopt, false);
    ASSERT_FALSE(nan.ok());
    EXPECT_EQ(nan.error().display(), "Database error: NOT NULL constraint failed: exports.progress");
    // A missing export is no error.
    EXPECT_TRUE(update_export_progress(db(), "gone", "completed", 1, std::nullopt, true).ok());
}

// e1 is still queued and e2 is exporting at 0.4. Both become failed, keep their progress, and gain
// the message and a completion time. Completed e3 keeps its stamp.
TEST_F(Exports, RecoveryFailsOnlyUnfinishedExports) {
    ASSERT_TRUE(insert_export(db(), "e2", "c1", 4, "/b.mp4").ok());
    ASSERT_TRUE(insert_export(db(), "e3", "c1", 4, "/c.mp4").ok());
    ASSERT_TRUE(update_export_progress(db(), "e2", "exporting", 0.4, std::nullopt, false).ok());
    ASSERT_TRUE(update_export_progress(db(), "e3", "completed", 1, std::nullopt, true).ok());
    const std::string completed_at = scalar("SELECT completed_at_utc FROM exports WHERE id = 'e3'");

    ASSERT_TRUE(recover_interrupted_exports(db()).ok());
    EXPECT_EQ(scalar("SELECT group_concat(id || ':' || status || ':' || progress || ':' || COALESCE(error_message, '-') "
                     "|| ':' || (completed_at_utc IS NOT NULL), ' ') FROM (SELECT * FROM exports ORDER BY id)"),
              "e1:failed:0.0:Application exited before export completed:1 "
              "e2:failed:0.4:Application exited before export completed:1 "
              "e3:completed:1.0:-:1");
    EXPECT_EQ(scalar("SELECT completed_at_utc FROM exports WHERE id = 'e3'"), completed_at);
    auto clip = load_clip(db(), kProjectId, "c1");
    ASSERT_TRUE(clip.ok());
    // After recovery the clip still reports an export status, which comes from its latest row.
    EXPECT_TRUE(clip->export_status.has_value());
}

}  // namespace
}  // namespace tarvo
