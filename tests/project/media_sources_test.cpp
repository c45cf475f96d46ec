// Which media serves a clip: the selection of complete segments, the readiness of the full
// recording and the two source rules, on real project folders.
#include "project/media_sources.hpp"

#include "database/master_builds.hpp"

#include "project/support/project_folder.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <unordered_set>

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using testing::ProjectFolder;
using testing::ScratchFolder;

// Builds a Segment with the id "s<start>", the given timeline start and duration, and the status
// "complete" unless another is given. Every other field keeps its default.
Segment segment(std::int64_t start, std::int64_t duration, std::string status = "complete") {
    Segment s;
    s.id = fmt::format("s{}", start);
    s.timeline_start_ms = start;
    s.duration_ms = duration;
    s.status = std::move(status);
    return s;
}

// Maps a selection of segment pointers to their timeline starts, in the same order, so that tests
// can compare selections by start time.
std::vector<std::int64_t> starts(const SegmentSelection& selection) {
    std::vector<std::int64_t> out;
    for (const Segment* s : selection) out.push_back(s->timeline_start_ms);
    return out;
}

// The overlap is half-open. A segment [start, start+duration) is taken when start < to and end >
// from. For the range 10000..20000, the segment 5000..10000 ends at from and the segment
// 20000..25000 starts at to, so both are left out. Widening the range by 1 ms on each side to
// 9999..20001 takes all four segments.
TEST(CompleteSegmentsInRange, SelectsHalfOpenOverlapsOfCompleteSegmentsInListOrder) {
    const std::vector<Segment> list = {segment(5000, 5000), segment(10000, 5000), segment(15000, 5000),
                                       segment(20000, 5000)};
    EXPECT_EQ(starts(complete_segments_in_range(list, 10000, 20000)), (std::vector<std::int64_t>{10000, 15000}));
    EXPECT_EQ(starts(complete_segments_in_range(list, 9999, 20001)),
              (std::vector<std::int64_t>{5000, 10000, 15000, 20000}));
    EXPECT_TRUE(complete_segments_in_range(list, 0, 5000).empty());
    EXPECT_TRUE(complete_segments_in_range(list, 25000, 30000).empty());

    // Zero length: only when its start lies strictly inside the range.
    const std::vector<Segment> empty_one = {segment(10000, 0)};
    // Traced with the rule above: a segment at 10000 ms ends at 10000, which is not greater than
    // the from of 10000, so it is out. From 9000 it is in. For the range 5000..10000 its start is
    // not less than the to of 10000, so it is out.
    EXPECT_TRUE(complete_segments_in_range(empty_one, 10000, 20000).empty());
    EXPECT_EQ(complete_segments_in_range(empty_one, 9000, 20000).size(), 1u);
    EXPECT_TRUE(complete_segments_in_range(empty_one, 5000, 10000).empty());

    // Only the exact word "complete" counts.
    const std::vector<Segment> statuses = {segment(0, 5000, "Complete"), segment(5000, 5000, "writing"),
                                           segment(10000, 5000)};
    // The match is case-sensitive: "Complete" and "writing" are both skipped.
    EXPECT_EQ(starts(complete_segments_in_range(statuses, 0, 15000)), (std::vector<std::int64_t>{10000}));
}

// Builds a finished session with four 5000 ms segments at 0, 5000, 10000 and 15000 ms, all with
// their files present. active_ describes that project to the choose_* functions. scratch_ is
// declared before project_, so it exists before project_ is built from its path.
class SourceRules : public ::testing::Test {
protected:
    SourceRules() : project_(scratch_.path()) {
        session_ = project_.finished_session();
        project_.add_segments(session_, 0, 4, 0, 5000);  // 0..20 s, files present
        active_.root_dir = project_.root();
        active_.database_path = project_.db();
        active_.project = project_.project();
    }

    Clip clip(std::int64_t start, std::int64_t end) { return project_.add_clip(start, end); }
    // Reads the segment rows from the database again on each call, so later SQL changes to status
    // or file_path are seen.
    std::vector<Segment> segments() { return testing::fixture_detail::require(list_segments(project_.db()), "list"); }
    // Deletes the file of sequence number n, using the six-digit, zero-padded name under
    // recording.
    void remove_segment_file(int n) { fs::remove(project_.root() / fmt::format("recording/segment_{:06}.ts", n)); }
    // Only writes 100 bytes at the master path. The master row is changed separately, through
    // set_master.
    fs::path write_master_file() {
        testing::write_bytes(project_.master_path(), 100);
        return project_.master_path();
    }

    ScratchFolder scratch_;
    ProjectFolder project_;
    std::string session_;
    ActiveProject active_;
};

TEST_F(SourceRules, SegmentsServeWhileEveryFileIsPresent) {
    // The clip 4000..11000 overlaps segment 0 (0..5000), segment 1 (5000..10000) and segment 2
    // (10000..15000), so three segments serve it and no full recording is chosen.
    auto source = choose_export_source(active_, clip(4000, 11000), segments());
    ASSERT_TRUE(source.ok()) << source.error().display();
    ASSERT_EQ(source->segments.size(), 3u);
    EXPECT_EQ(source->segments[0].sequence_number, 0);
    EXPECT_EQ(source->segments[2].sequence_number, 2);
    EXPECT_FALSE(source->full_recording);

    auto info = choose_media_info_source(active_, clip(4000, 11000), segments());
    ASSERT_TRUE(info.ok());
    // Media information is read from the file of the first overlapping segment.
    EXPECT_EQ(*info, project_.root() / "recording/segment_000000.ts");
}

TEST_F(SourceRules, AMissingFileSwitchesToTheVerifiedFullRecording) {
    const Clip c = clip(4000, 11000);
    // The export needs the file of every selected segment. Media information needs only the first
    // segment's file, so removing file 2 does not affect it.
    remove_segment_file(2);  // a later file: the export notices, media information does not
    EXPECT_EQ(choose_export_source(active_, c, segments()).error().display(),
              "Source segments are unavailable and the full recording is not ready");
    auto info = choose_media_info_source(active_, c, segments());
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->filename(), "segment_000000.ts");

    remove_segment_file(0);
    // With the first file gone as well, there is no segment or ready full recording left to read
    // media information from.
    EXPECT_EQ(choose_media_info_source(active_, c, segments()).error().display(),
              "The clip media source is unavailable");

    // Completed but its file is missing, then a folder in its place: not ready.
    project_.set_master("completed", project_.master_path());
    // A "completed" status alone is not enough for readiness: the file must exist, and it must not
    // be a directory.
    EXPECT_FALSE(choose_export_source(active_, c, segments()).ok());
    fs::create_directories(project_.master_path());
    EXPECT_FALSE(choose_export_source(active_, c, segments()).ok());
    EXPECT_EQ(choose_media_info_source(active_, c, segments()).error().display(),
              "The clip media source is unavailable");
    fs::remove(project_.master_path());

    // A file but not "completed": not ready.
    const fs::path master = write_master_file();
    project_.set_master("finalizing", master);
    // A file on disk with a status other than "completed" is not ready either.
    EXPECT_FALSE(choose_export_source(active_, c, segments()).ok());

    project_.set_master("completed", master);
    auto source = choose_export_source(active_, c, segments());
    ASSERT_TRUE(source.ok()) << source.error().display();
    EXPECT_EQ(source->full_recording, master);
    EXPECT_EQ(source->segments.size(), 3u);  // still handed on beside it
    auto from_master = choose_media_info_source(active_, c, segments());
    ASSERT_TRUE(from_master.ok());
    EXPECT_EQ(*from_master, master);
}

TEST_F(SourceRules, NoCompleteSegmentFailsWithoutLookingAtTheFullRecording) {
    // The full recording here is completed and on disk, but no segment is "complete".
    project_.set_master("completed", write_master_file());
    project_.sql("UPDATE segments SET status = 'writing'");
    const Clip c = clip(0, 6000);
    // The error is about segments, not the full recording, so the segment selection is checked
    // before the full recording is considered.
    EXPECT_EQ(choose_export_source(active_, c, segments()).error().display(),
              "No completed media segments intersect this clip");
    EXPECT_EQ(choose_media_info_source(active_, c, segments()).error().display(),
              "No completed media intersects this clip");
}

// A full recording built while the file of 5..10 s was missing holds the other three
// segments: it serves a clip only with those, and a clip over that segment alone has no
// media. One made before builds listed their segments is taken to hold every complete one.
TEST_F(SourceRules, TheFullRecordingServesOnlyTheSegmentsItsBuildJoined) {
    // The rows are read before the files are removed, so their ids can be listed in the build
    // recorded below.
    const std::vector<Segment> rows = segments();
    const MasterRecording master = project_.set_master("completed", write_master_file());
    // With every segment file gone, each source that succeeds below must come from the full
    // recording.
    for (int n = 0; n < 4; ++n) remove_segment_file(n);
    auto sequence_numbers = [](const ExportSource& source) {
        std::vector<std::int64_t> out;
        for (const Segment& s : source.segments) out.push_back(s.sequence_number);
        return out;
    };

    // Made before builds listed their segments.
    auto unlisted = choose_export_source(active_, clip(4000, 11000), segments());
    ASSERT_TRUE(unlisted.ok()) << unlisted.error().display();
    // With no build listing its segments, every complete segment that overlaps the clip is assumed
    // to be inside the recording, and segment_ids stays empty.
    EXPECT_EQ(sequence_numbers(*unlisted), (std::vector<std::int64_t>{0, 1, 2}));
    EXPECT_FALSE(unlisted->full_recording_contents.segment_ids);

    // The recorded build lists segments 0, 2 and 3, so segment 1 drops out of the selection and
    // the clip 4000..11000 keeps only 0 and 2.
    ASSERT_TRUE(record_queued_build(project_.db(), master,
                                    {{rows[0].id, 1000}, {rows[2].id, 1000}, {rows[3].id, 1000}})
                    .ok());
    ASSERT_TRUE(record_completed_build(project_.db(), master.id, "stream_copy").ok());
    auto listed = choose_export_source(active_, clip(4000, 11000), segments());
    ASSERT_TRUE(listed.ok()) << listed.error().display();
    EXPECT_EQ(sequence_numbers(*listed), (std::vector<std::int64_t>{0, 2}));
    EXPECT_EQ(listed->full_recording, project_.master_path());
    EXPECT_EQ(listed->full_recording_contents.segment_ids,
              (std::unordered_set<std::string>{rows[0].id, rows[2].id, rows[3].id}));
    // The clip 6000..9000 lies inside segment 1 alone, which the build did not join, so there is
    // no media for it.
    EXPECT_EQ(choose_export_source(active_, clip(6000, 9000), segments()).error().display(),
              "No completed media segments intersect this clip");
}

TEST_F(SourceRules, StoredPathsThatLeaveTheProjectCountAsMissing) {
    const fs::path outside = scratch_.path() / "outside.ts";
    testing::write_bytes(outside, 10);
    // An absolute path outside the project, and a relative path that climbs out with "..", both
    // count as a missing file.
    project_.sql(fmt::format("UPDATE segments SET file_path = '{}' WHERE sequence_number = 0", outside.string()));
    project_.sql("UPDATE segments SET file_path = '../outside.ts' WHERE sequence_number = 1");
    // The clip 0..4000 starts in segment 0, whose path now leads outside the project.
    EXPECT_EQ(choose_media_info_source(active_, clip(0, 4000), segments()).error().display(),
              "The clip media source is unavailable");
    // The clip 6000..9000 needs only segment 1, whose relative path leaves the project.
    EXPECT_EQ(choose_export_source(active_, clip(6000, 9000), segments()).error().display(),
              "Source segments are unavailable and the full recording is not ready");
}

// A segment file that is a link out of the recording folder is no source, though its target
// is there; a link that stays inside the folder serves.
TEST_F(SourceRules, SegmentLinksServeOnlyInsideTheRecordingFolder) {
    const fs::path outside = scratch_.path() / "outside.ts";
    testing::write_bytes(outside, 10);
    remove_segment_file(0);
    // The link's target file exists, but the link leads out of the recording folder, so the
    // segment counts as unavailable.
    fs::create_symlink(outside, project_.recording() / "segment_000000.ts");
    EXPECT_EQ(choose_media_info_source(active_, clip(0, 4000), segments()).error().display(),
              "The clip media source is unavailable");
    EXPECT_EQ(choose_export_source(active_, clip(0, 4000), segments()).error().display(),
              "Source segments are unavailable and the full recording is not ready");

    remove_segment_file(1);
    // This is a relative link to a sibling file in the same folder. It stays inside the recording
    // folder, so it serves, and the path reported is the link's own name.
    fs::create_symlink("segment_000002.ts", project_.recording() / "segment_000001.ts");
    auto info = choose_media_info_source(active_, clip(6000, 9000), segments());
    ASSERT_TRUE(info.ok()) << info.error().display();
    EXPECT_EQ(info->filename(), "segment_000001.ts");
    EXPECT_TRUE(choose_export_source(active_, clip(6000, 9000), segments()).ok());
}

// A stored segment whose end lies past the 64-bit range still overlaps what follows its start.
TEST(CompleteSegmentsInRange, AnEndBeyondTheRangeSaturates) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    // The stored end would be kMax - 1000 + 5000, which is past kMax. It saturates to kMax, so for
    // the range kMax - 500..kMax the start is below to and the end is above from, and the segment
    // is selected.
    const std::vector<Segment> list = {segment(kMax - 1000, 5000)};
    EXPECT_EQ(complete_segments_in_range(list, kMax - 500, kMax).size(), 1u);
}

// completed_master checks only for the exact status "completed" and ignores the file.
// verified_master and master_file_ready also need the file, so with a path that does not exist
// they give nothing and null.
TEST(MasterReadiness, CompletedMasterLooksOnlyAtTheStatus) {
    MasterRecording m;
    m.status = "completed";
    m.output_path = "/nonexistent/full.mp4";
    EXPECT_TRUE(completed_master(m).has_value());
    EXPECT_FALSE(verified_master(m).has_value());
    EXPECT_EQ(master_file_ready(std::optional<MasterRecording>(m)), nullptr);
    m.status = "Completed";
    EXPECT_FALSE(completed_master(m).has_value());
    EXPECT_FALSE(completed_master(std::nullopt).has_value());
}

}  // namespace
}  // namespace tarvo
