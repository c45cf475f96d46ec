/*
 * Checks that recover_interrupted_exports_except marks unfinished exports as failed, except those
 * whose ids it is given. SetUp adds four queued exports, then moves e2 to exporting. statuses()
 * lists each export as id:status, in id order.
 */
#include "database/clips.hpp"
#include "database/exports.hpp"
#include "database/support/project_database.hpp"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

class ExportRecovery : public testing::ProjectDatabase {
protected:
    void SetUp() override {
        ProjectDatabase::SetUp();
        ASSERT_TRUE(insert_clip(db(), testing::sample_clip("c1", 0, 5000, "2024-05-01T18:10:00+00:00")).ok());
        // The id "it's" contains a quote, which tests that spared ids are matched as plain values.
        for (const char* id : {"e1", "e2", "e3", "it's"}) {
            ASSERT_TRUE(insert_export(db(), id, "c1", 0, std::string("/x/") + id + ".mp4").ok());
        }
        ASSERT_TRUE(update_export_progress(db(), "e2", "exporting", 0.4, std::nullopt, false).ok());
    }

    std::string statuses() {
        return scalar("SELECT group_concat(id || ':' || status, ' ') FROM (SELECT * FROM exports ORDER BY id)");
    }
};

TEST_F(ExportRecovery, SparesTheExportsStillRunningHere) {
    // e2 (exporting) and "it's" (queued) are spared. e1 and e3 fail.
    ASSERT_TRUE(recover_interrupted_exports_except(db(), {"e2", "it's"}).ok());
    EXPECT_EQ(statuses(), "e1:failed e2:exporting e3:failed it's:queued");
}

TEST_F(ExportRecovery, WithNothingRunningItFailsEveryUnfinishedExport) {
    ASSERT_TRUE(recover_interrupted_exports_except(db(), {}).ok());
    EXPECT_EQ(statuses(), "e1:failed e2:failed e3:failed it's:failed");
    // Every failed row carries this same message.
    EXPECT_EQ(scalar("SELECT DISTINCT error_message FROM exports"), "Application exited before export completed");
}

}  // namespace
}  // namespace tarvo
