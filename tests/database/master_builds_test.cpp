// The records of full-recording builds: a project keeps at most its last completed build and the
// build in progress, each with the exact segments it joined.
#include "database/master_builds.hpp"
#include "database/masters.hpp"
#include "database/projects.hpp"
#include "database/segments.hpp"
#include "database/support/project_database.hpp"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

using testing::kProjectId;

class MasterBuilds : public testing::ProjectDatabase {
protected:
    void SetUp() override {
        testing::ProjectDatabase::SetUp();
        session_ = *begin_recording_session(db(), kProjectId);
        for (std::int64_t i = 0; i < 3; ++i) ASSERT_TRUE(insert_segment(db(), segment(i)).ok());
    }
    Segment segment(std::int64_t i) const { return testing::sample_segment(session_, i, i * 5000); }

    void queue(const std::string& id, std::int64_t segments) {
        MasterRecording row;
        row.id = id;
        row.project_id = kProjectId;
        row.output_path = "/p/exports/" + id + ".mp4";
        row.status = "queued";
        row.source_duration_ms = segments * 5000;
        row.source_segment_count = segments;
        row.created_at_utc = row.updated_at_utc = "2024-05-01T20:00:00+00:00";
        std::vector<BuildSource> sources;
        for (std::int64_t i = 0; i < segments; ++i) sources.push_back({segment(i).id, 1000 + i});
        ASSERT_TRUE(record_queued_build(db(), row, sources).ok());
    }
    // "id status" of every build, in id order.
    std::string builds() const {
        return scalar("SELECT COALESCE(group_concat(id || ' ' || status, ', '), '') FROM "
                      "(SELECT id, status FROM recording_master_builds ORDER BY id)");
    }
    std::size_t sources_of(const std::string& id) const { return list_build_sources(db(), id)->size(); }

    std::string session_;
};

TEST_F(MasterBuilds, TheLastCompletedBuildAndTheOneInProgress) {
    queue("b1", 2);
    EXPECT_EQ(builds(), "b1 building");
    EXPECT_EQ((*load_recording_master(db()))->id, "b1");
    ASSERT_TRUE(record_build_file(db(), "b1", StoredFileIdentity{4096, 1700000000123456789}).ok());
    ASSERT_TRUE(record_completed_build(db(), "b1", "stream_copy").ok());
    const MasterRecording completed = **load_recording_master(db());
    EXPECT_EQ(completed.status, "completed");
    EXPECT_EQ(completed.encoding_path, "stream_copy");
    EXPECT_EQ(completed.progress, 1.0);

    // A rebuild is recorded beside it; one that ends without completing goes, with its list.
    queue("b2", 3);
    EXPECT_EQ(builds(), "b1 completed, b2 building");
    EXPECT_EQ(sources_of("b2"), 3u);
    ASSERT_TRUE(drop_unfinished_build(db(), "b2").ok());
    ASSERT_TRUE(drop_unfinished_build(db(), "b1").ok());  // a completed one stays
    EXPECT_EQ(builds(), "b1 completed");
    EXPECT_EQ(sources_of("b2"), 0u);
    // So does one that a crash cut off, at the next queue.
    queue("b3", 3);
    queue("b4", 1);
    EXPECT_EQ(builds(), "b1 completed, b4 building");

    // The row goes back to the completed build, whole.
    ASSERT_TRUE(update_master_progress(db(), "b4", "canceled", 0, std::nullopt, "The requested operation was canceled",
                                       false)
                    .ok());
    const FullRecordingBuild b1 = **load_completed_build(db());
    EXPECT_EQ(b1.file, (StoredFileIdentity{4096, 1700000000123456789}));
    EXPECT_EQ(b1.sources_listed, true);
    ASSERT_TRUE(return_row_to_build(db(), b1).ok());
    const MasterRecording returned = **load_recording_master(db());
    EXPECT_EQ(returned.id, "b1");
    EXPECT_EQ(returned.status, "completed");
    EXPECT_EQ(returned.output_path, "/p/exports/b1.mp4");
    EXPECT_EQ(returned.source_segment_count, 2);
    EXPECT_EQ(returned.source_duration_ms, 10000);
    EXPECT_EQ(returned.error, std::nullopt);
    EXPECT_EQ(returned.completed_at_utc, b1.completed_at_utc);
    EXPECT_EQ(returned.created_at_utc, completed.created_at_utc);

    // A newer build that completes is the only one left.
    ASSERT_TRUE(record_completed_build(db(), "b4", "reencoded").ok());
    EXPECT_EQ(builds(), "b4 completed");
    EXPECT_EQ(sources_of("b1"), 0u);
    EXPECT_EQ(sources_of("b4"), 1u);
}

}  // namespace
}  // namespace tarvo
