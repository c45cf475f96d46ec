/*
 * Checks publish_recording_status and failure_report using a RecordingFixture that supplies app_,
 * project_, session_id_ and a captured event list. Each publish sends one shared payload under
 * three or four event names. Elapsed time and disk use in that payload are taken from the stored
 * segment rows, not from files on disk. The tests also pin saturation at the 64-bit maximum, a
 * storage error with no events when the database folder is missing, and failure reports that keep
 * the last figures read, or give 0.
 */
#include "recording/recording_status.hpp"

#include "database/segments.hpp"
#include "recording/support/recording_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace tarvo::testing {
namespace {

using nlohmann::json;

class RecordingStatusTest : public RecordingFixture {};

// Builds a complete segment row whose size feeds the disk-usage sum; the file it names never
// exists.
Segment segment(const std::string& session, std::int64_t sequence, std::int64_t start, std::int64_t duration,
                std::int64_t size) {
    Segment s;
    s.id = "seg-" + std::to_string(sequence);
    s.recording_session_id = session;
    s.sequence_number = sequence;
    s.file_path = "recording/segment_" + std::to_string(sequence) + ".ts";
    s.timeline_start_ms = start;
    s.duration_ms = duration;
    s.file_size_bytes = size;
    s.status = "complete";
    s.created_at_utc = "2026-12-13T09:00:00+00:00";
    return s;
}

TEST_F(RecordingStatusTest, EachStatusSendsItsSeriesInOrder) {
    struct Case {
        const char* status;
        std::optional<std::string> message;
        std::vector<std::string> events;
    };
    // Only the exact status "reconnecting" adds reconnection-state; every other status sends the
    // three events in this order.
    const std::vector<std::string> three = {"recording-update", "recording-elapsed", "disk-usage-changed"};
    const std::vector<std::string> four = {"recording-update", "recording-elapsed", "disk-usage-changed",
                                           "reconnection-state"};
    const Case cases[] = {
        {"starting", "Preparing the local recording pipeline", three},
        {"recording", "Recording locally", three},
        {"recording", std::nullopt, three},
        {"reconnecting", "Reconnect attempt 1 in 2 seconds", four},
        {"Reconnecting", std::nullopt, three},  // the comparison is exact
        {"stopped", std::nullopt, three},
        {"failed", "error: stream ended", three},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(publish_recording_status(app_, project_, c.status, c.message).ok()) << c.status;
        const auto sent = events_->take();
        std::vector<std::string> names;
        for (const auto& event : sent) names.push_back(event.name);
        EXPECT_EQ(names, c.events) << c.status;
        // Every event carries this same payload; with no segment rows both figures are 0, and an
        // absent message becomes JSON null.
        const json expected = {{"projectId", project_.project.id},
                               {"status", c.status},
                               {"elapsedMs", 0},
                               {"diskUsageBytes", 0},
                               {"message", c.message ? json(*c.message) : json(nullptr)}};
        for (const auto& event : sent) EXPECT_EQ(event.payload, expected) << c.status << " " << event.name;
    }
}

TEST_F(RecordingStatusTest, FiguresComeFromTheStoredSegmentRows) {
    // The rows end at 6000, 10000 and 20000 ms and hold 1000 + 2500 + 500 bytes. Elapsed is
    // therefore 20000, the furthest end, not the 15000 sum of durations, and disk use is 4000; the
    // jump in sequence from 1 to 5 does not matter.
    ASSERT_TRUE(insert_segment(project_.database_path, segment(session_id_, 0, 0, 6000, 1000)).ok());
    ASSERT_TRUE(insert_segment(project_.database_path, segment(session_id_, 1, 6000, 4000, 2500)).ok());
    ASSERT_TRUE(insert_segment(project_.database_path, segment(session_id_, 5, 15000, 5000, 500)).ok());
    // Files on disk do not count: none of these exists.
    ASSERT_TRUE(publish_recording_status(app_, project_, "recording", std::nullopt).ok());
    const auto sent = events_->take();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].payload["elapsedMs"], 20000);
    EXPECT_EQ(sent[0].payload["diskUsageBytes"], 4000);
    EXPECT_EQ(total_disk_usage(project_.database_path).value(), 4000);
}

// Stored values whose sums pass the 64-bit range: the figures saturate, never wrap to negative
// numbers nor turn into a database error.
TEST_F(RecordingStatusTest, FiguresBeyondTheRangeSaturate) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    ASSERT_TRUE(insert_segment(project_.database_path, segment(session_id_, 0, 0, 6000, 100)).ok());
    // This row ends at kMax - 1000 + 6000, and the sizes sum to kMax + 90; both pass the int64
    // range, so each figure must clamp to kMax.
    ASSERT_TRUE(insert_segment(project_.database_path, segment(session_id_, 1, kMax - 1000, 6000, kMax - 10)).ok());
    EXPECT_EQ(segments_end_ms(project_.database_path).value(), kMax);
    EXPECT_EQ(total_disk_usage(project_.database_path).value(), kMax);
    ASSERT_TRUE(publish_recording_status(app_, project_, "recording", std::nullopt).ok());
    const auto sent = events_->take();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].payload["elapsedMs"].get<std::int64_t>(), kMax);
    EXPECT_EQ(sent[0].payload["diskUsageBytes"].get<std::int64_t>(), kMax);
}

TEST_F(RecordingStatusTest, AFailingQuerySendsNothing) {
    ActiveProject broken = project_;
    // The database path points into a folder that does not exist, so the query fails with a
    // storage error classed as Unreachable, and nothing is sent.
    broken.database_path = dir_.path() / "missing-folder" / "project.db";
    Status published = publish_recording_status(app_, broken, "recording", std::nullopt);
    ASSERT_FALSE(published.ok());
    // A database whose folder is not there is on a disk that can no longer be reached.
    ASSERT_TRUE(published.error().is_storage()) << published.error().display();
    EXPECT_EQ(published.error().storage_failure()->problem, StorageProblem::Unreachable);
    EXPECT_TRUE(events_->take().empty());

    // A failure report never fails: the figures fall back to 0.
    const RecordingUpdate report = failure_report(broken, "failed", "Database error: x");
    EXPECT_EQ(report.elapsed_ms, 0);
    EXPECT_EQ(report.disk_usage_bytes, 0);
    EXPECT_EQ(report.status, "failed");
    EXPECT_EQ(report.message, "Database error: x");
}

// The project's disk goes away after figures were read: the recording still says what it
// recorded until then, in its status and in a failure report.
TEST_F(RecordingStatusTest, ADiskThatCanNoLongerBeReachedKeepsTheLastFigures) {
    ASSERT_TRUE(insert_segment(project_.database_path, segment(session_id_, 0, 0, 6000, 1000)).ok());
    ASSERT_TRUE(publish_recording_status(app_, project_, "recording", std::nullopt).ok());
    (void)events_->take();

    // Renaming the project folder makes the database unreachable without deleting it; the folder
    // is renamed back at the end.
    const std::filesystem::path folder = project_.database_path.parent_path();
    const std::filesystem::path away = folder.string() + "-away";
    std::filesystem::rename(folder, away);
    // Publishing still succeeds once the folder is gone, reporting the 6000 ms and 1000 bytes read
    // by the earlier publish.
    ASSERT_TRUE(publish_recording_status(app_, project_, "failed", std::string("gone")).ok());
    const auto sent = events_->take();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].payload["elapsedMs"], 6000);
    EXPECT_EQ(sent[0].payload["diskUsageBytes"], 1000);
    const RecordingUpdate report = failure_report(project_, "failed", "gone");
    EXPECT_EQ(report.elapsed_ms, 6000);
    EXPECT_EQ(report.disk_usage_bytes, 1000);
    std::filesystem::rename(away, folder);
}

}  // namespace
}  // namespace tarvo::testing
