// update_clip and delete_clip through the driver.
#include "project/support/project_driver.hpp"
#include "project/support/project_folder.hpp"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

using testing::HeadlessDriver;
using testing::json;
using testing::ProjectFolder;
using testing::ScratchFolder;

// Builds a text layer in the editor's camelCase JSON form, with the same values as stored_layer,
// so tests can send it as part of an editorState.
json text_layer(const std::string& id, std::int64_t start_ms, std::int64_t end_ms) {
    return {{"id", id},       {"text", "Hello"},          {"x", 0.5},
            {"y", 0.5},       {"fontSize", 48},           {"color", "#ffffff"},
            {"backgroundColor", "#000000"}, {"backgroundOpacity", 0.5}, {"startMs", start_ms},
            {"endMs", end_ms}};
}

// Builds the stored form of a layer, with start_ms and end_ms relative to the clip's own start. In
// the fixture clip of 12000 ms, layer "a" runs from 2 s to the clip's end.
TextLayer stored_layer(const std::string& id, std::int64_t start_ms, std::int64_t end_ms) {
    TextLayer layer;
    layer.id = id;
    layer.text = "Hello";
    layer.x = 0.5;
    layer.y = 0.5;
    layer.font_size = 48;
    layer.color = "#ffffff";
    layer.background_color = "#000000";
    layer.background_opacity = 0.5;
    layer.start_ms = start_ms;
    layer.end_ms = end_ms;
    return layer;
}

// Segments covering [0, 60000); one clip [10000, 22000) with three text layers.
class ClipEdits : public ::testing::Test {
protected:
    // Twelve 5000 ms segments from 0 give the recorded timeline [0, 60000). Layers "a" and "b" end
    // exactly at the clip length of 12000, and "c" sits near the start, so a trim shows which
    // layers get fitted. The project is opened only after every row is written.
    void SetUp() override {
        folder_.add_segments(folder_.finished_session(), 0, 12, 0);
        ClipEditorState state;
        state.text_layers = {stored_layer("a", 2000, 12000), stored_layer("b", 9000, 12000),
                             stored_layer("c", 0, 500)};
        clip_ = folder_.add_clip(10000, 22000, "Original", state);
        testing::open_project(driver_, folder_.root());
    }
    // Each test must leave the driver able to finish with status 0.
    void TearDown() override { EXPECT_EQ(driver_.finish(), 0); }

    // Builds the object form of the request. editorState is left out when null, which makes
    // update_clip fit the stored layers instead of checking a sent state.
    json request(std::int64_t start, std::int64_t end, const std::string& title = "Original",
                 const std::string& notes = "", json editor_state = nullptr) {
        json r = {{"id", clip_.id}, {"startTimeMs", start}, {"endTimeMs", end}, {"title", title}, {"notes", notes}};
        if (!editor_state.is_null()) r["editorState"] = std::move(editor_state);
        return r;
    }
    json update(const json& r) { return testing::success(driver_, "update_clip", {{"request", r}}); }
    std::string refuse(const json& r) { return testing::refusal(driver_, "update_clip", {{"request", r}}); }
    // The fixture holds a single clip, so index 0 is always it.
    json stored_clip() { return testing::snapshot(driver_)["clips"][0]; }

    ScratchFolder scratch_;
    // Built from scratch_, which is declared first and so is initialised first. It is also
    // destroyed last, after driver_, so the folder outlives everything that uses it.
    ProjectFolder folder_{scratch_.path()};
    Clip clip_;
    HeadlessDriver driver_;
};

TEST_F(ClipEdits, RenamingLeavesTheRevisionAlone) {
    // Title and notes are trimmed of Unicode whitespace too (here an ideographic space). A rename
    // alone keeps editRevision at 0 but still moves updatedAtUtc.
    json updated = update(request(10000, 22000, "  \tNew name\n ", "  some notes \u3000"));
    EXPECT_EQ(updated["title"], "New name");
    EXPECT_EQ(updated["notes"], "some notes");
    EXPECT_EQ(updated["editRevision"], 0);
    EXPECT_EQ(updated["exportStale"], false);
    EXPECT_NE(updated["updatedAtUtc"], clip_.updated_at_utc);
    EXPECT_EQ(updated["createdAtUtc"], clip_.created_at_utc);
    EXPECT_EQ(updated, stored_clip());

    // Notes of only whitespace become "". A title of only whitespace, including a no-break space,
    // is refused.
    EXPECT_EQ(update(request(10000, 22000, "x", " \n\t "))["notes"], "");
    EXPECT_EQ(refuse(request(10000, 22000, " \t\n\u00a0")), "Clip title cannot be empty");
}

TEST_F(ClipEdits, ChangingTheMediaRaisesTheRevisionOnce) {
    // Moving the end by 1 ms is a media change, so the revision goes from 0 to 1.
    json moved = update(request(10000, 21999));
    EXPECT_EQ(moved["editRevision"], 1);
    EXPECT_EQ(moved["exportStale"], true);
    // The same request again changes nothing of the media.
    EXPECT_EQ(update(request(10000, 21999))["editRevision"], 1);
    // Never exported: a later read derives "not stale" again.
    EXPECT_EQ(stored_clip()["exportStale"], false);

    // A changed editor state (zoom 2.0) also counts as a media change: 1 becomes 2. Sending the
    // same state again leaves it at 2.
    json state = stored_clip()["editorState"];
    state["zoom"] = 2.0;
    EXPECT_EQ(update(request(10000, 21999, "Original", "", state))["editRevision"], 2);
    EXPECT_EQ(update(request(10000, 21999, "Original", "", state))["editRevision"], 2);
}

TEST_F(ClipEdits, AnExportOfAnOlderRevisionIsStale) {
    // A completed export taken at revision 0. Once the trim raises the clip to revision 1, that
    // export is older, so it is stale.
    folder_.add_export(clip_.id, "completed", 0);
    EXPECT_EQ(stored_clip()["exportStale"], false);
    json updated = update(request(11000, 22000));
    EXPECT_EQ(updated["exportStale"], true);
    EXPECT_EQ(updated["exportStatus"], "completed");
    EXPECT_EQ(stored_clip()["exportStale"], true);
    // Renaming keeps it stale.
    EXPECT_EQ(update(request(11000, 22000, "Renamed"))["exportStale"], true);
}

TEST_F(ClipEdits, TrimmingFitsTheStoredTextLayers) {
    // Fitting clamps each layer to the new length. "a" [2000, 12000) becomes [2000, 8000). "b"
    // [9000, 12000) becomes [7999, 8000), keeping 1 ms. "c" [0, 500) is untouched.
    json updated = update(request(10000, 18000));  // length 8000
    json layers = updated["editorState"]["textLayers"];
    ASSERT_EQ(layers.size(), 3u);
    EXPECT_EQ(layers[0]["startMs"], 2000);
    EXPECT_EQ(layers[0]["endMs"], 8000);
    EXPECT_EQ(layers[1]["startMs"], 7999);
    EXPECT_EQ(layers[1]["endMs"], 8000);
    EXPECT_EQ(layers[2]["startMs"], 0);
    EXPECT_EQ(layers[2]["endMs"], 500);
    EXPECT_EQ(updated["editRevision"], 1);
    EXPECT_EQ(stored_clip()["editorState"], updated["editorState"]);

    // A state sent by the editor is checked as it is, not fitted.
    json state = updated["editorState"];
    // 8001 runs past the 8000 ms clip.
    state["textLayers"][0]["endMs"] = 8001;
    EXPECT_EQ(refuse(request(10000, 18000, "Original", "", state)), "A text layer contains invalid values");
    state["textLayers"][0]["endMs"] = 8000;
    state["rotation"] = 45;
    EXPECT_EQ(refuse(request(10000, 18000, "Original", "", state)), "Clip editor transform is invalid");
    state["rotation"] = 0;
    state["textLayers"] = json::array();
    // Eleven layers, one more than the limit of 10.
    for (int i = 0; i < 11; ++i) state["textLayers"].push_back(text_layer("l" + std::to_string(i), 0, 100));
    EXPECT_EQ(refuse(request(10000, 18000, "Original", "", state)), "A clip can contain at most 10 text layers");
    // None of the refused requests changed the stored revision.
    EXPECT_EQ(stored_clip()["editRevision"], 1);
}

TEST_F(ClipEdits, TheRangeIsClampedAsForANewClip) {
    // The range is clamped to the timeline [0, 60000]. Ranges that clamp to nothing are refused:
    // [60000, 70000) becomes empty at 60000, [5000, 5000) is empty, and [-10, -5) becomes [0, 0).
    json updated = update(request(-500, 90000));
    EXPECT_EQ(updated["startTimeMs"], 0);
    EXPECT_EQ(updated["endTimeMs"], 60000);
    for (auto [start, end] : std::vector<std::pair<std::int64_t, std::int64_t>>{{60000, 70000}, {5000, 5000},
                                                                                 {-10, -5}}) {
        EXPECT_EQ(refuse(request(start, end)), "Clip end must be after its start within the recorded timeline");
    }
}

TEST_F(ClipEdits, GapsUseTheUpdateWording) {
    // The gaps are [15000, 16000) and [17000, 18000). [10000, 15500) overlaps only the first and
    // [10000, 22000) overlaps both. [10000, 15000) ends where the first gap starts, so it crosses
    // none and gapWarning is null.
    folder_.add_gap(15000, 16000);
    folder_.add_gap(17000, 18000);
    EXPECT_EQ(update(request(10000, 15500))["gapWarning"],
              "This clip crosses 1 timeline gap(s); exported media skips disconnected time.");
    EXPECT_EQ(update(request(10000, 22000))["gapWarning"],
              "This clip crosses 2 timeline gap(s); exported media skips disconnected time.");
    EXPECT_TRUE(update(request(10000, 15000))["gapWarning"].is_null());
}

TEST_F(ClipEdits, RequestFormsAndMissingClips) {
    // The positional form takes all six fields in order. With a null editorState, layer "a" is
    // fitted to the 4000 ms length.
    json array_form = testing::success(driver_, "update_clip",
                                       {{"request", {clip_.id, 1000, 5000, "Array", "", nullptr}}});
    EXPECT_EQ(array_form["startTimeMs"], 1000);
    EXPECT_EQ(array_form["title"], "Array");
    EXPECT_EQ(array_form["editorState"]["textLayers"][0]["endMs"], 4000);  // fitted: no state given
    EXPECT_EQ(testing::refusal(driver_, "update_clip", {{"request", {clip_.id, 1000, 5000, "Array", ""}}}),
              "invalid args `request` for command `update_clip`: invalid length 5, expected struct "
              "UpdateClipRequest with 6 elements");
    json without_notes = {{"id", clip_.id}, {"startTimeMs", 0}, {"endTimeMs", 10}, {"title", "x"}};
    EXPECT_EQ(testing::refusal(driver_, "update_clip", {{"request", without_notes}}),
              "invalid args `request` for command `update_clip`: missing field `notes`");

    json unknown = request(1000, 5000);
    unknown["id"] = "no-such-clip";
    // An unknown id gets the database error from update_clip but a plain "not found" from
    // delete_clip.
    EXPECT_EQ(refuse(unknown), "Database error: Query returned no rows");
    EXPECT_EQ(testing::refusal(driver_, "delete_clip", {{"id", "no-such-clip"}}), "Clip was not found");
}

TEST_F(ClipEdits, DeletingWaitsForActiveExports) {
    // A failed export is finished, while a queued one is active and blocks deletion. The raw SQL
    // cancel ends the active one, after which deletion removes the clip and both of its export
    // rows.
    std::string finished = folder_.add_export(clip_.id, "failed");
    std::string active = folder_.add_export(clip_.id, "queued");
    EXPECT_EQ(testing::refusal(driver_, "delete_clip", {{"id", clip_.id}}),
              "Cancel the active export before deleting this clip");
    EXPECT_EQ(testing::snapshot(driver_)["clips"].size(), 1u);

    folder_.sql("UPDATE exports SET status = 'canceled' WHERE id = '" + active + "'");
    EXPECT_TRUE(testing::success(driver_, "delete_clip", {{"id", clip_.id}}).is_null());
    EXPECT_EQ(testing::snapshot(driver_)["clips"].size(), 0u);
    EXPECT_EQ(folder_.scalar("SELECT COUNT(*) FROM exports"), "0");
    EXPECT_EQ(testing::refusal(driver_, "delete_clip", {{"id", clip_.id}}), "Clip was not found");
}

TEST(ClipEditsWithoutMedia, NeedSegmentRows) {
    ScratchFolder scratch;
    ProjectFolder folder(scratch.path());
    // No session or segments exist, only the clip row.
    Clip clip = folder.add_clip(0, 5000);
    HeadlessDriver driver;
    json request = {{"id", clip.id}, {"startTimeMs", 0}, {"endTimeMs", 1000}, {"title", "t"}, {"notes", ""}};
    EXPECT_EQ(testing::refusal(driver, "update_clip", {{"request", request}}), "Project is not open");
    EXPECT_EQ(testing::refusal(driver, "delete_clip", {{"id", clip.id}}), "Project is not open");
    testing::open_project(driver, folder.root());
    // With the project open, the media check refuses the existing clip.
    EXPECT_EQ(testing::refusal(driver, "update_clip", {{"request", request}}), "No completed media is available");
    request["id"] = "missing";
    // An unknown id is still refused with the database error, even though no media exists.
    EXPECT_EQ(testing::refusal(driver, "update_clip", {{"request", request}}), "Database error: Query returned no rows");
    EXPECT_EQ(driver.finish(), 0);
}

}  // namespace
}  // namespace tarvo
