/*
 * Checks the segment and timeline-gap queries against the same prepared project database. Sessions
 * are created through begin_recording_session because each segment row must refer to an existing
 * session. Segments come from testing::sample_segment(session, sequence, start, duration) and gaps
 * from testing::sample_gap(id, start, end). The tests cover the empty state, numbering across
 * sessions, the inputs insert_segment skips by returning false instead of failing, listing order,
 * and the constraints the database enforces on gaps.
 */
#include "database/projects.hpp"
#include "database/segments.hpp"
#include "database/support/project_database.hpp"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

using testing::kProjectId;
using testing::sample_gap;
using testing::sample_segment;

class Segments : public testing::ProjectDatabase {
protected:
    // When the session cannot be started, the failure is already recorded and an empty id is
    // returned, so the caller always gets a string.
    std::string new_session() {
        auto session = begin_recording_session(db(), kProjectId);
        EXPECT_TRUE(session.ok());
        return session.ok() ? *session : std::string();
    }
};

TEST_F(Segments, EmptyProjectHasNothingRecorded) {
    // On an empty project the segment end, the next sequence and the gap end all read as zero
    // rather than as an error.
    EXPECT_EQ(*segments_end_ms(db()), 0);
    EXPECT_EQ(*next_segment_sequence(db()), 0);
    EXPECT_EQ(*gaps_end_ms(db()), 0);
    EXPECT_TRUE(list_segments(db())->empty());
    EXPECT_TRUE(list_timeline_gaps(db())->empty());
}

TEST_F(Segments, SequenceNumbersRunOnAcrossSessions) {
    const std::string first = new_session();
    const std::string second = new_session();
    // The first session holds sequences 0 to 9 in 5000 ms steps; the second continues with 10 to
    // 14 from 52000 ms, each 4000 ms long.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(*insert_segment(db(), sample_segment(first, i, i * 5000)));
    for (int i = 10; i < 15; ++i) ASSERT_TRUE(*insert_segment(db(), sample_segment(second, i, 52000 + (i - 10) * 5000, 4000)));
    // The next sequence is one past the highest stored, 14 + 1, whichever session stored it.
    EXPECT_EQ(*next_segment_sequence(db()), 15);
    // The end is the last start plus its duration: segment 14 starts at 52000 + 4 * 5000 = 72000
    // and ends at 76000.
    EXPECT_EQ(*segments_end_ms(db()), 52000 + 4 * 5000 + 4000);

    auto segments = list_segments(db());
    ASSERT_TRUE(segments.ok());
    ASSERT_EQ(segments->size(), 15u);
    const Segment& last = segments->back();
    const Segment expected = sample_segment(second, 14, 72000, 4000);
    EXPECT_EQ(last.id, expected.id);
    EXPECT_EQ(last.recording_session_id, second);
    EXPECT_EQ(last.sequence_number, 14);
    EXPECT_EQ(last.file_path, expected.file_path);
    EXPECT_EQ(last.timeline_start_ms, 72000);
    EXPECT_EQ(last.duration_ms, 4000);
    EXPECT_EQ(last.file_size_bytes, expected.file_size_bytes);
    EXPECT_EQ(last.status, "complete");
    EXPECT_EQ(last.created_at_utc, expected.created_at_utc);
}

TEST_F(Segments, RepeatedOrBrokenSegmentsAreSkipped) {
    const std::string session = new_session();
    const Segment segment = sample_segment(session, 3, 15000);
    EXPECT_TRUE(*insert_segment(db(), segment));
    // Inserting the identical segment again reports false instead of an error.
    EXPECT_FALSE(*insert_segment(db(), segment));

    Segment same_pair = segment;
    // Same session and sequence under a new id is skipped too, so the session and sequence pair
    // must be unique, not just the id.
    same_pair.id = "another-id";
    Segment zero_duration = sample_segment(session, 4, 20000, 0);
    Segment negative_start = sample_segment(session, 5, -1);
    Segment negative_size = sample_segment(session, 6, 25000);
    negative_size.file_size_bytes = -1;
    for (const Segment& skipped : {same_pair, zero_duration, negative_start, negative_size}) {
        auto inserted = insert_segment(db(), skipped);
        ASSERT_TRUE(inserted.ok()) << inserted.error().display();
        EXPECT_FALSE(*inserted) << skipped.id;
    }
    EXPECT_EQ(count("segments"), 1);

    // OR IGNORE does not cover a missing session.
    auto orphan = insert_segment(db(), sample_segment("no-such-session", 7, 30000));
    ASSERT_FALSE(orphan.ok());
    // Unlike the skipped cases, a foreign key failure comes back as a Database error.
    EXPECT_EQ(orphan.error().display(), "Database error: FOREIGN KEY constraint failed");
}

TEST_F(Segments, ListedByTimelineThenSequence) {
    const std::string session = new_session();
    // Two segments share start 5000, so their order falls back to the sequence number; inserted in
    // reverse, all three list as 0, 1, 2.
    ASSERT_TRUE(*insert_segment(db(), sample_segment(session, 2, 5000)));
    ASSERT_TRUE(*insert_segment(db(), sample_segment(session, 1, 5000)));
    ASSERT_TRUE(*insert_segment(db(), sample_segment(session, 0, 0)));
    auto segments = list_segments(db());
    ASSERT_TRUE(segments.ok());
    std::vector<std::int64_t> order;
    for (const auto& s : *segments) order.push_back(s.sequence_number);
    EXPECT_EQ(order, (std::vector<std::int64_t>{0, 1, 2}));
}

TEST_F(Segments, ListSkipsOrphansAndFailsOnAMistypedRow) {
    const std::string session = new_session();
    ASSERT_TRUE(*insert_segment(db(), sample_segment(session, 0, 0)));
    // A row whose session is gone (written with foreign keys off) is not listed.
    testing::exec(db(), "INSERT INTO segments VALUES ('orphan', 'gone', 9, 'recording/x.ts', 0, 5000, 1, 'complete', 't')");
    // The listing leaves out the row without a session and still succeeds.
    EXPECT_EQ(list_segments(db())->size(), 1u);

    // Text in an integer column fails the whole listing instead of skipping that row; index 6 is
    // the seventh column read.
    testing::exec(db(), "UPDATE segments SET file_size_bytes = 'big' WHERE sequence_number = 0");
    auto segments = list_segments(db());
    ASSERT_FALSE(segments.ok());
    EXPECT_EQ(segments.error().display(),
              "Database error: Invalid column type Text at index: 6, name: file_size_bytes");
}

TEST_F(Segments, GapsAreOrderedAndChecked) {
    // The gaps are inserted latest first; gaps_end_ms gives the largest end, 64000, while the list
    // is sorted by start.
    ASSERT_TRUE(insert_timeline_gap(db(), sample_gap("late", 60000, 64000)).ok());
    ASSERT_TRUE(insert_timeline_gap(db(), sample_gap("early", 10000, 15000)).ok());
    EXPECT_EQ(*gaps_end_ms(db()), 64000);
    auto gaps = list_timeline_gaps(db());
    ASSERT_TRUE(gaps.ok());
    ASSERT_EQ(gaps->size(), 2u);
    EXPECT_EQ((*gaps)[0].id, "early");
    EXPECT_EQ((*gaps)[0].project_id, kProjectId);
    EXPECT_EQ((*gaps)[0].start_time_ms, 10000);
    EXPECT_EQ((*gaps)[0].end_time_ms, 15000);
    EXPECT_EQ((*gaps)[0].reason, "stream disconnected during reconnection");

    // Equal start and end break the check that the end lies after the start, and the error carries
    // the engine's message.
    auto empty = insert_timeline_gap(db(), sample_gap("empty", 5000, 5000));
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().display(), "Database error: CHECK constraint failed: end_time_ms > start_time_ms");
}

}  // namespace
}  // namespace tarvo
