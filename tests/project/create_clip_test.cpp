// create_clip, create_retrospective_clip and the manual clip commands through the driver.
#include "project/support/project_driver.hpp"
#include "project/support/project_folder.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>


namespace tarvo {
namespace {

using testing::HeadlessDriver;
using testing::json;
using testing::ProjectFolder;
using testing::ScratchFolder;

// Refusal text shared by create_clip, create_retrospective_clip and end_manual_clip whenever the
// range left after fitting to the recording is empty or ends at or before its start.
constexpr const char* kEmptyRange = "Clip end must be after its start within the recorded timeline";
// Refusal text for a project that is open but has no completed recording segments to fit a clip
// against.
constexpr const char* kNoSegments = "No completed recording segments are available yet";

// A project whose segments cover [0, 60000), opened in a driver.
class TimelineClips : public ::testing::Test {
protected:
    // Every expected range in this fixture's tests is fitted against the span [0, 60000) that
    // these segments give.
    void SetUp() override {
        session_ = folder_.finished_session();
        folder_.add_segments(session_, 0, 12, 0);
        testing::open_project(driver_, folder_.root());
    }
    // Each test must leave the driver able to finish with exit code 0, refusals included.
    void TearDown() override { EXPECT_EQ(driver_.finish(), 0); }

    // Returns the answered clip and fails the test on a refusal; refuse below returns the refusal
    // text instead.
    json create(std::int64_t start, std::int64_t end) {
        return testing::success(driver_, "create_clip", {{"request", {{"startTimeMs", start}, {"endTimeMs", end}}}});
    }
    std::string refuse(std::int64_t start, std::int64_t end) {
        return testing::refusal(driver_, "create_clip", {{"request", {{"startTimeMs", start}, {"endTimeMs", end}}}});
    }

    ScratchFolder scratch_;
    ProjectFolder folder_{scratch_.path()};
    std::string session_;
    HeadlessDriver driver_{{.test_hooks = true}};
};

// The answer is compared as raw text, so field order, null fields and number forms such as 1.0 and
// 0.5 all matter. The title "Clip 001 — 00-00-10" combines the three-digit clip count with the
// start time, 10000 ms, as hours-minutes-seconds.
TEST_F(TimelineClips, TheNewClipAsWritten) {
    testing::Answer answer =
        driver_.call("create_clip", {{"request", {{"startTimeMs", 10000}, {"endTimeMs", 20000}}}});
    ASSERT_TRUE(answer.ok) << answer.error;
    const json& clip = answer.value;
    const std::string created = clip["createdAtUtc"];
    const std::string expected = fmt::format(
        R"({{"id":"{}","projectId":"{}","startTimeMs":10000,"endTimeMs":20000,)"
        R"("title":"{}","notes":"","status":"ready","targetFormat":"mp4",)"
        R"("createdAtUtc":"{}","updatedAtUtc":"{}","gapWarning":null,"exportStatus":null,"exportPath":null,)"
        R"("editorState":{{"canvasPreset":"source","cropX":0.5,"cropY":0.5,"zoom":1.0,"rotation":0,)"
        R"("volume":1.0,"muted":false,"textLayers":[]}},"editRevision":0,"exportStale":false}})",
        clip["id"].get<std::string>(), folder_.id(), "Clip 001 \u2014 00-00-10", created, created);
    // The driver passes the command's JSON text through unchanged.
    EXPECT_EQ(testing::raw_value(answer), expected);
    // The id is freshly generated, so only its form can be checked.
    EXPECT_TRUE(testing::is_uuid_v4(clip["id"].get<std::string>())) << clip["id"];
    // It is stored, and the snapshot shows it.
    json listed = testing::snapshot(driver_)["clips"];
    ASSERT_EQ(listed.size(), 1u);
    // The stored clip read back through the snapshot must match the answer field for field.
    EXPECT_EQ(listed[0], clip);
}

TEST_F(TimelineClips, RangesAreFittedToTheRecording) {
    struct Case {
        std::int64_t start, end;
        std::int64_t clip_start, clip_end;
    };
    for (const Case& c : std::vector<Case>{{-5000, 10000, 0, 10000},
                                           {50000, 90000, 50000, 60000},
                                           {-1, 1'000'000, 0, 60000},
                                           {59999, 60000, 59999, 60000}}) {
        json clip = create(c.start, c.end);
        EXPECT_EQ(clip["startTimeMs"], c.clip_start) << c.start << ".." << c.end;
        EXPECT_EQ(clip["endTimeMs"], c.clip_end) << c.start << ".." << c.end;
    }
    // Each of these is empty once clamped (-10000..0 becomes 0..0, and 60000..70000 becomes
    // 60000..60000), or already ends at or before its start.
    for (auto [start, end] : std::vector<std::pair<std::int64_t, std::int64_t>>{
             {-10000, 0}, {-10000, -5000}, {60000, 70000}, {20000, 20000}, {30000, 20000}}) {
        EXPECT_EQ(refuse(start, end), kEmptyRange) << start << ".." << end;
    }
    // Only the four accepted clips were stored; refusals write nothing.
    EXPECT_EQ(testing::snapshot(driver_)["clips"].size(), 4u);
}

TEST_F(TimelineClips, RequestFormsAndTheirRefusals) {
    // A two-element array is read positionally as start then end, and unknown fields in the object
    // form are ignored.
    json clip = testing::success(driver_, "create_clip", {{"request", {10000, 20000}}});
    EXPECT_EQ(clip["endTimeMs"], 20000);
    testing::success(driver_, "create_clip", {{"request", {{"startTimeMs", 1}, {"endTimeMs", 2}, {"extra", true}}}});

    struct Case {
        json request;
        std::string reason;
    };
    // Each reason follows a fixed prefix naming the argument and the command. Arrays must have
    // exactly two elements, times must be integers, and a bare string is refused as a whole.
    for (const Case& c : std::vector<Case>{
             {{{"startTimeMs", 1000}}, "missing field `endTimeMs`"},
             {json::object(), "missing field `startTimeMs`"},
             {{1000}, "invalid length 1, expected struct CreateClipRequest with 2 elements"},
             {{1000, 2000, 3000}, "invalid length 3, expected fewer elements in array"},
             {{{"startTimeMs", 1.5}, {"endTimeMs", 2000}}, "invalid type: floating point `1.5`, expected i64"},
             {"10000", "invalid type: string \"10000\", expected struct CreateClipRequest"},
         }) {
        EXPECT_EQ(testing::refusal(driver_, "create_clip", {{"request", c.request}}),
                  "invalid args `request` for command `create_clip`: " + c.reason)
            << c.request.dump();
    }
}

// The number is the count of existing clips plus one, not the highest number used plus one. After
// a deletion, the new clip therefore repeats the third clip's "Clip 003". Seconds are truncated:
// 3500 ms gives 00-00-03.
TEST_F(TimelineClips, TitlesCountTheClipsThatExist) {
    json first = create(0, 5000);
    json second = create(3500, 60000);
    EXPECT_EQ(first["title"], "Clip 001 \u2014 00-00-00");
    EXPECT_EQ(second["title"], "Clip 002 \u2014 00-00-03");
    create(0, 1000);
    testing::success(driver_, "delete_clip", {{"id", first["id"]}});
    // Two clips exist, so the next is number 3 again.
    EXPECT_EQ(create(12500, 20000)["title"], "Clip 003 \u2014 00-00-12");
}

// With 999 clips already present, the number grows to four digits, "1000". 360309900 ms gives 100
// hours, so the hour field also grows past two digits instead of wrapping.
TEST(ClipTitles, HoursAreNeverWrapped) {
    ScratchFolder scratch;
    ProjectFolder folder(scratch.path());
    std::string session = folder.finished_session();
    // 100 h 5 min 9.9 s and 1 h 2 min 5.9 s into the timeline.
    folder.add_segment(session, 0, 360'309'900, 5000);
    folder.add_segment(session, 1, 3'725'900, 5000);
    folder.bulk_clips(999, 0, 1000);

    HeadlessDriver driver;
    testing::open_project(driver, folder.root());
    json clip = testing::success(driver, "create_clip", {{"request", {360'309'900, 360'310'000}}});
    EXPECT_EQ(clip["title"], "Clip 1000 \u2014 100-05-09");
    // Rows deleted straight from the database while the driver is open still change the next
    // number, so the count is read from the stored clips at creation time. 3725900 ms truncates to
    // 01-02-05.
    folder.sql("DELETE FROM clips WHERE id NOT IN (SELECT id FROM clips LIMIT 2)");
    clip = testing::success(driver, "create_clip", {{"request", {3'725'900, 3'726'000}}});
    EXPECT_EQ(clip["title"], "Clip 003 \u2014 01-02-05");
    EXPECT_EQ(driver.finish(), 0);
}

// A clip starting exactly at a gap's end, 15000, does not cross it, while one starting 1 ms
// earlier does. The warning switches between singular and plural with the count.
TEST_F(TimelineClips, ANewClipWarnsOfTheGapsItCrosses) {
    folder_.add_gap(10000, 15000);
    folder_.add_gap(30000, 35000);
    EXPECT_TRUE(create(15000, 20000)["gapWarning"].is_null());
    EXPECT_EQ(create(14999, 20000)["gapWarning"],
              "This clip crosses 1 recorded timeline gap; exported media will skip disconnected time.");
    EXPECT_EQ(create(0, 60000)["gapWarning"],
              "This clip crosses 2 recorded timeline gaps; exported media will skip disconnected time.");
}

// The clip ends at the current time clamped into the span and starts the chosen number of seconds
// before that end, floored at 0. For example, 90000 with 30 s clamps the end to 60000 and starts
// at 30000; 45000 with 60 s gives -15000, floored to 0.
TEST_F(TimelineClips, RetrospectiveClips) {
    // Span [0, 60000).
    auto retro = [&](std::int64_t current, std::int64_t seconds) {
        return driver_.call("create_retrospective_clip", {{"currentTimeMs", current}, {"seconds", seconds}});
    };
    struct Case {
        std::int64_t current, seconds, start, end;
    };
    for (const Case& c : std::vector<Case>{{90000, 30, 30000, 60000},
                                           {90000, 120, 0, 60000},
                                           {45000, 30, 15000, 45000},
                                           {45000, 60, 0, 45000}}) {
        auto answer = retro(c.current, c.seconds);
        ASSERT_TRUE(answer.ok) << answer.error;
        EXPECT_EQ(answer.value["startTimeMs"], c.start) << c.current << " " << c.seconds;
        EXPECT_EQ(answer.value["endTimeMs"], c.end) << c.current << " " << c.seconds;
    }
    // A current time before the span clamps to an empty range.
    EXPECT_EQ(retro(-5, 30).error, kEmptyRange);
    // Only 30, 60 and 120 are accepted; 29 and 121 check that neighbouring values are refused.
    for (std::int64_t seconds : {45, 0, -30, 29, 121}) {
        EXPECT_EQ(retro(30000, seconds).error, "Retrospective clips must be 30, 60, or 120 seconds");
    }
}

// The seconds value is validated before the open project is looked up, so a bad value gets its own
// refusal even with no project open.
TEST(RetrospectiveClips, SecondsAreCheckedBeforeTheProject) {
    HeadlessDriver driver;
    EXPECT_EQ(testing::refusal(driver, "create_retrospective_clip", {{"currentTimeMs", 0}, {"seconds", 45}}),
              "Retrospective clips must be 30, 60, or 120 seconds");
    EXPECT_EQ(testing::refusal(driver, "create_retrospective_clip", {{"currentTimeMs", 0}, {"seconds", 30}}),
              "Project is not open");
    EXPECT_EQ(testing::refusal(driver, "create_clip", {{"request", {0, 1000}}}), "Project is not open");
    EXPECT_EQ(driver.finish(), 0);
}

// Setting an IN point needs no segments and answers with the timestamp it stored; only the OUT
// point fits the range and fails.
TEST(RetrospectiveClips, AProjectWithoutSegments) {
    ScratchFolder scratch;
    ProjectFolder folder(scratch.path());
    HeadlessDriver driver;
    testing::open_project(driver, folder.root());
    EXPECT_EQ(testing::refusal(driver, "create_retrospective_clip", {{"currentTimeMs", 0}, {"seconds", 30}}),
              kNoSegments);
    EXPECT_EQ(testing::refusal(driver, "create_clip", {{"request", {0, 1000}}}), kNoSegments);
    EXPECT_EQ(testing::success(driver, "start_manual_clip", {{"timestampMs", 0}}), 0);
    EXPECT_EQ(testing::refusal(driver, "end_manual_clip", {{"timestampMs", 5000}}), kNoSegments);
    EXPECT_EQ(driver.finish(), 0);
}

// An OUT point with no IN point set is refused. A second start while one is held is refused and
// leaves the first IN point, 12000, in place.
TEST_F(TimelineClips, ManualClips) {
    EXPECT_EQ(testing::refusal(driver_, "end_manual_clip", {{"timestampMs", 5000}}), "Start a manual clip first");
    EXPECT_EQ(testing::refusal(driver_, "start_manual_clip", {{"timestampMs", -1}}), "Clip start cannot be negative");
    EXPECT_EQ(testing::success(driver_, "start_manual_clip", {{"timestampMs", 12000}}), 12000);
    EXPECT_EQ(testing::refusal(driver_, "start_manual_clip", {{"timestampMs", 20000}}),
              "A manual clip is already in progress");
    json clip = testing::success(driver_, "end_manual_clip", {{"timestampMs", 42000}});
    EXPECT_EQ(clip["startTimeMs"], 12000);  // the first IN point stayed
    EXPECT_EQ(clip["endTimeMs"], 42000);
    EXPECT_EQ(clip["title"], "Clip 001 \u2014 00-00-12");

    // A failed OUT point still uses up the IN point.
    testing::success(driver_, "start_manual_clip", {{"timestampMs", 30000}});
    // The OUT point at 20000 lies before the IN point at 30000, so the range is empty; the IN
    // point is consumed anyway, and the next OUT point finds none.
    EXPECT_EQ(testing::refusal(driver_, "end_manual_clip", {{"timestampMs", 20000}}), kEmptyRange);
    EXPECT_EQ(testing::refusal(driver_, "end_manual_clip", {{"timestampMs", 40000}}), "Start a manual clip first");

    testing::success(driver_, "start_manual_clip", {{"timestampMs", 0}});
    // Cancel answers null whether or not an IN point is held, so calling it twice succeeds both
    // times.
    EXPECT_TRUE(testing::success(driver_, "cancel_manual_clip").is_null());
    EXPECT_TRUE(testing::success(driver_, "cancel_manual_clip").is_null());
    EXPECT_EQ(testing::refusal(driver_, "end_manual_clip", {{"timestampMs", 40000}}), "Start a manual clip first");
    // Only the first manual clip was stored; the failed and the canceled ones left no row.
    EXPECT_EQ(testing::snapshot(driver_)["clips"].size(), 1u);
}

// The negative-start check runs before the open-project check. An OUT point with no IN point gets
// the no-IN-point refusal rather than "Project is not open", and cancel still succeeds.
TEST(ManualClips, WithoutAnOpenProject) {
    HeadlessDriver driver;
    EXPECT_EQ(testing::refusal(driver, "start_manual_clip", {{"timestampMs", -1}}), "Clip start cannot be negative");
    EXPECT_EQ(testing::refusal(driver, "start_manual_clip", {{"timestampMs", 0}}), "Project is not open");
    EXPECT_EQ(testing::refusal(driver, "end_manual_clip", {{"timestampMs", 0}}), "Start a manual clip first");
    EXPECT_TRUE(testing::success(driver, "cancel_manual_clip").is_null());
    EXPECT_EQ(driver.finish(), 0);
}

}  // namespace
}  // namespace tarvo
