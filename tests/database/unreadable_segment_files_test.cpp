// The segment files FFprobe found damaged, kept in a table beside the numbered schema steps.
#include "database/migrations.hpp"
#include "database/projects.hpp"
#include "database/segments.hpp"
#include "database/support/project_database.hpp"
#include "database/unreadable_segment_files.hpp"

#include <gtest/gtest.h>

#include <map>

namespace tarvo {
namespace {

using testing::kProjectId;
using testing::sample_segment;

class UnreadableSegmentFiles : public testing::ProjectDatabase {};

TEST_F(UnreadableSegmentFiles, AreKeptBesideTheSchemaVersionAndGoWithTheirRows) {
    // A file that never had one reads as none remembered, and reading makes no table.
    auto none = list_unreadable_segment_files(db());
    ASSERT_TRUE(none.ok()) << none.error().display();
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE name = 'unreadable_segment_files'"), "0");

    auto session = begin_recording_session(db(), kProjectId);
    ASSERT_TRUE(session.ok());
    const Segment first = sample_segment(*session, 0, 0);
    const Segment second = sample_segment(*session, 1, 5000);
    ASSERT_TRUE(*insert_segment(db(), first));
    ASSERT_TRUE(*insert_segment(db(), second));
    const StoredFileIdentity found{.size_bytes = 3760, .modified_ns = 1'700'000'000'123'456'789, .inode = 42};
    StoredFileIdentity changed = found;
    changed.modified_ns += 1;
    // A segment whose row is gone is left out; a file remembered again keeps its latest facts.
    ASSERT_TRUE(remember_unreadable_segment_files(db(), {{first.id, found}, {second.id, found}, {"gone", found}}).ok());
    ASSERT_TRUE(remember_unreadable_segment_files(db(), {{second.id, changed}}).ok());
    auto listed = list_unreadable_segment_files(db());
    ASSERT_TRUE(listed.ok()) << listed.error().display();
    EXPECT_EQ(*listed, (std::map<std::string, StoredFileIdentity>{{first.id, found}, {second.id, changed}}));

    // The file stays at the current version, which is all an opening checks.
    EXPECT_EQ(testing::user_version(db()), kCurrentSchemaVersion);
    EXPECT_TRUE(migrate(db()).ok());

    testing::exec(db(), "PRAGMA foreign_keys = ON; DELETE FROM segments WHERE id = '" + first.id + "'");
    listed = list_unreadable_segment_files(db());
    ASSERT_TRUE(listed.ok());
    EXPECT_EQ(*listed, (std::map<std::string, StoredFileIdentity>{{second.id, changed}}));
}

}  // namespace
}  // namespace tarvo
