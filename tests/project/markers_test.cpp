// add_marker, add_note, update_marker and delete_marker through the driver.
#include "project/support/project_driver.hpp"
#include "project/support/project_folder.hpp"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

using testing::HeadlessDriver;
using testing::json;
using testing::ProjectFolder;
using testing::ScratchFolder;

// Builds the object form of an add_marker request, with one named field for each of the four
// values; RequestForms shows that a positional array of the same four values is accepted too.
json add_request(std::int64_t timestamp, const std::string& type, const std::string& text, std::int64_t priority) {
    return {{"timestampMs", timestamp}, {"markerType", type}, {"text", text}, {"priority", priority}};
}

// Each test gets a new project folder inside its own scratch folder, opened through the driver
// before the test body runs. At teardown the driver must finish with status 0. scratch_ is
// declared before folder_ because folder_ is built from scratch_.path() and members are
// initialised in declaration order.
class Markers : public ::testing::Test {
protected:
    void SetUp() override { testing::open_project(driver_, folder_.root()); }
    void TearDown() override { EXPECT_EQ(driver_.finish(), 0); }

    ScratchFolder scratch_;
    ProjectFolder folder_{scratch_.path()};
    HeadlessDriver driver_;
};

// Seven types times two priorities makes 14 markers. With the far marker below, that gives the 15
// the snapshot is checked for.
TEST_F(Markers, EveryTypeAndPriorityThatIsAllowed) {
    for (const char* type : {"note", "marker", "clip_start", "clip_end", "possible_highlight", "editing_instruction",
                             "priority_moment"}) {
        for (std::int64_t priority : {0, 3}) {
            json marker = testing::success(driver_, "add_marker", {{"request", add_request(0, type, "x", priority)}});
            EXPECT_EQ(marker["markerType"], type);
            EXPECT_EQ(marker["priority"], priority);
        }
    }
    // Nothing ties a marker to the recorded span.
    json far = testing::success(driver_, "add_marker", {{"request", add_request(99'000'000, "marker", "", 1)}});
    EXPECT_EQ(far["timestampMs"], 99'000'000);
    EXPECT_EQ(far["projectId"], folder_.id());
    // A marker that has never been updated carries the same creation and update time.
    EXPECT_EQ(far["createdAtUtc"], far["updatedAtUtc"]);
    EXPECT_EQ(testing::snapshot(driver_)["markers"].size(), 15u);
}

TEST_F(Markers, ValidationInItsOrder) {
    struct Case {
        json request;
        const char* error;
    };
    // The cases show the order of the checks. {-5, "highlight", 9} fails on the type, so the type
    // is checked before the time. {-5, "marker", 9} fails on the time, so the time is checked
    // before the priority. The type must match exactly: a capital letter or a leading space is
    // refused.
    for (const Case& c : std::vector<Case>{
             {add_request(0, "Note", "", 0), "Unsupported marker type"},
             {add_request(0, " note", "", 0), "Unsupported marker type"},
             {add_request(-5, "highlight", "", 9), "Unsupported marker type"},
             {add_request(-5, "marker", "", 9), "Marker time cannot be negative"},
             {add_request(0, "marker", "", -1), "Marker priority must be between 0 and 3"},
             {add_request(0, "marker", "", 4), "Marker priority must be between 0 and 3"},
         }) {
        EXPECT_EQ(testing::refusal(driver_, "add_marker", {{"request", c.request}}), c.error) << c.request.dump();
    }
    // add_note runs the same time check, even though it takes no type or priority.
    EXPECT_EQ(testing::refusal(driver_, "add_note", {{"timestampMs", -1}, {"text", "x"}}),
              "Marker time cannot be negative");
    // None of the refused requests left a marker behind.
    EXPECT_EQ(testing::snapshot(driver_)["markers"].size(), 0u);
}

TEST_F(Markers, NotesAreTrimmedNotesWithPriorityZero) {
    json note = testing::success(driver_, "add_note", {{"timestampMs", 1500}, {"text", "  great play \n"}});
    EXPECT_EQ(note["markerType"], "note");
    EXPECT_EQ(note["priority"], 0);
    EXPECT_EQ(note["text"], "great play");
    // Text made only of whitespace trims to the empty string, and that is still accepted.
    EXPECT_EQ(testing::success(driver_, "add_note", {{"timestampMs", 0}, {"text", " \t\n "}})["text"], "");
    json markers = testing::snapshot(driver_)["markers"];
    ASSERT_EQ(markers.size(), 2u);
    // The note at 1500 ms is second, behind the note at 0 ms that was added after it, so the
    // snapshot list is not in insertion order; it fits an order by timestamp.
    EXPECT_EQ(markers[1], note);
}

TEST_F(Markers, RequestForms) {
    // The array form is positional: timestamp, type, text, priority. Its text is trimmed just as
    // the object form's is.
    json marker = testing::success(driver_, "add_marker", {{"request", {2500, "clip_start", " In ", 2}}});
    EXPECT_EQ(marker["timestampMs"], 2500);
    EXPECT_EQ(marker["text"], "In");
    EXPECT_EQ(marker["priority"], 2);
    // The array must have exactly four elements. Three and five are both refused, each with the
    // argument decoder's own message passed through.
    EXPECT_EQ(testing::refusal(driver_, "add_marker", {{"request", {2500, "clip_start", "In"}}}),
              "invalid args `request` for command `add_marker`: invalid length 3, expected struct AddMarkerRequest "
              "with 4 elements");
    EXPECT_EQ(testing::refusal(driver_, "add_marker", {{"request", {2500, "clip_start", "In", 2, 5}}}),
              "invalid args `request` for command `add_marker`: invalid length 5, expected fewer elements in array");
    // The array form of update_marker puts the id first, so it has five elements.
    json updated = testing::success(driver_, "update_marker",
                                    {{"request", {marker["id"], 3000, "clip_end", "Out", 1}}});
    EXPECT_EQ(updated["markerType"], "clip_end");
}

TEST_F(Markers, UpdateKeepsIdentityAndCreationTime) {
    json marker = testing::success(driver_, "add_marker", {{"request", add_request(1000, "marker", "first", 1)}});
    json request = {{"id", marker["id"]}, {"timestampMs", 4000}, {"markerType", "priority_moment"},
                    {"text", "  changed  "}, {"priority", 3}};
    json updated = testing::success(driver_, "update_marker", {{"request", request}});
    EXPECT_EQ(updated["id"], marker["id"]);
    EXPECT_EQ(updated["createdAtUtc"], marker["createdAtUtc"]);
    // This assumes the clock moves on between the add and the update, so the two update times
    // differ.
    EXPECT_NE(updated["updatedAtUtc"], marker["updatedAtUtc"]);
    EXPECT_EQ(updated["text"], "changed");
    EXPECT_EQ(updated["timestampMs"], 4000);
    EXPECT_EQ(testing::snapshot(driver_)["markers"][0], updated);

    // A refused update, by priority or by an unknown id, leaves the stored marker as it was, as
    // the last check confirms.
    request["priority"] = 4;
    EXPECT_EQ(testing::refusal(driver_, "update_marker", {{"request", request}}),
              "Marker priority must be between 0 and 3");
    request["priority"] = 0;
    request["id"] = "no-such-marker";
    EXPECT_EQ(testing::refusal(driver_, "update_marker", {{"request", request}}), "Marker was not found");
    EXPECT_EQ(testing::snapshot(driver_)["markers"][0], updated);
}

TEST_F(Markers, Delete) {
    json marker = testing::success(driver_, "add_note", {{"timestampMs", 10}, {"text", "gone soon"}});
    // A delete that succeeds returns null. Deleting the same id again is refused, because the
    // marker is gone.
    EXPECT_TRUE(testing::success(driver_, "delete_marker", {{"id", marker["id"]}}).is_null());
    EXPECT_EQ(testing::refusal(driver_, "delete_marker", {{"id", marker["id"]}}), "Marker was not found");
    EXPECT_EQ(testing::snapshot(driver_)["markers"].size(), 0u);
}

// With no project open, the input is still checked first. A bad type or a priority of 7 gets its
// own error, and only input that passes is refused with "Project is not open". delete_marker has
// only an id to check, so it goes straight to the project check.
TEST(MarkersWithoutAProject, ValidInputNeedsAProjectInvalidInputIsRefusedFirst) {
    HeadlessDriver driver;
    EXPECT_EQ(testing::refusal(driver, "add_marker", {{"request", add_request(0, "marker", "", 0)}}),
              "Project is not open");
    EXPECT_EQ(testing::refusal(driver, "add_marker", {{"request", add_request(0, "nope", "", 0)}}),
              "Unsupported marker type");
    EXPECT_EQ(testing::refusal(driver, "add_note", {{"timestampMs", 0}, {"text", ""}}), "Project is not open");
    json update = {{"id", "x"}, {"timestampMs", 0}, {"markerType", "marker"}, {"text", ""}, {"priority", 7}};
    EXPECT_EQ(testing::refusal(driver, "update_marker", {{"request", update}}),
              "Marker priority must be between 0 and 3");
    update["priority"] = 0;
    EXPECT_EQ(testing::refusal(driver, "update_marker", {{"request", update}}), "Project is not open");
    EXPECT_EQ(testing::refusal(driver, "delete_marker", {{"id", "x"}}), "Project is not open");
    EXPECT_EQ(driver.finish(), 0);
}

}  // namespace
}  // namespace tarvo
