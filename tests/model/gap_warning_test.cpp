/*
 * Checks which recorded timeline gaps a clip's time range overlaps and how the warning sentences
 * about them are worded and joined. A helper builds gaps that differ only in id and times, and a
 * second helper reduces matches to their ids so order can be compared. The tests expect no clip
 * warning when nothing overlaps, singular or plural wording chosen from the count, and the
 * sentence about segments the full recording lacks added only for a nonzero count.
 */
#include "model/gap_warning.hpp"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

// Project and reason are fixed so that each case depends only on the id and the two bounds.
TimelineGap gap(const std::string& id, std::int64_t start, std::int64_t end) {
    TimelineGap g;
    g.id = id;
    g.project_id = "p";
    g.start_time_ms = start;
    g.end_time_ms = end;
    g.reason = "stream disconnected during reconnection";
    return g;
}

std::vector<std::string> ids(const std::vector<TimelineGap>& gaps) {
    std::vector<std::string> out;
    for (const auto& g : gaps) out.push_back(g.id);
    return out;
}

TEST(OverlappingItems, CountsOnlyRealOverlapInListOrder) {
    const std::vector<TimelineGap> gaps = {gap("touch-before", 10000, 15000), gap("inside", 16000, 17000),
                                           gap("covering", 0, 100000), gap("touch-after", 20000, 25000)};
    // A gap ending exactly at the clip start (15000) or starting exactly at its end (20000) does
    // not count. Moving the start to 14999 gives touch-before one millisecond of overlap, and it
    // then appears in its list position rather than at the end.
    EXPECT_EQ(ids(overlapping_items(gaps, 15000, 20000)), (std::vector<std::string>{"inside", "covering"}));
    EXPECT_EQ(ids(overlapping_items(gaps, 14999, 20000)),
              (std::vector<std::string>{"touch-before", "inside", "covering"}));
    EXPECT_TRUE(overlapping_items({}, 0, 1000).empty());
}

TEST(GapWarning, SingularAndPlural) {
    EXPECT_EQ(gap_warning_text(1),
              "This clip crosses 1 recorded timeline gap; exported media will skip disconnected time.");
    EXPECT_EQ(gap_warning_text(2),
              "This clip crosses 2 recorded timeline gaps; exported media will skip disconnected time.");

    const std::vector<TimelineGap> gaps = {gap("a", 10000, 15000), gap("b", 30000, 31000)};
    // Gap "a" ends at 15000, where the clip starts, so nothing overlaps and no text is produced.
    EXPECT_FALSE(clip_gap_warning(gaps, 15000, 20000).has_value());
    EXPECT_EQ(clip_gap_warning(gaps, 14999, 20000), gap_warning_text(1));
    EXPECT_EQ(clip_gap_warning(gaps, 0, 40000), gap_warning_text(2));
}

TEST(GapWarning, SegmentsTheFullRecordingLacksFollowTheOtherSentences) {
    EXPECT_EQ(lacking_segments_warning_text(1),
              "This clip crosses 1 segment that the full recording lacks; exported media will leave it out.");
    EXPECT_EQ(lacking_segments_warning_text(2),
              "This clip crosses 2 segments that the full recording lacks; exported media will leave them out.");
    // Without a gap warning the result stays empty.
    EXPECT_FALSE(with_lacking_segments_warning(std::nullopt, 0).has_value());
    EXPECT_EQ(with_lacking_segments_warning(gap_warning_text(1), 0), gap_warning_text(1));
    // A nonzero count adds the second sentence after a single space. A zero count leaves the gap
    // sentence unchanged.
    EXPECT_EQ(with_lacking_segments_warning(gap_warning_text(1), 2),
              gap_warning_text(1) + " " + lacking_segments_warning_text(2));
}

}  // namespace
}  // namespace tarvo
