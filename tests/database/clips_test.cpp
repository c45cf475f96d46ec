/*
 * Checks how clip rows are written and read back: the editor state stored as JSON text, the export
 * status, path and staleness taken from each clip's latest export, and the rules the database
 * itself enforces. The fixture's add_export writes export rows directly, so a test can choose each
 * row's status, revision and creation time. edited_clip builds a clip whose notes and editor state
 * are far from empty. Clips are inserted before any export that names them, because export rows
 * point at their clip through a foreign key. Deletion is tested for exports that are finished,
 * exports that are still active, and another connection that holds the write lock.
 */
#include "database/clips.hpp"
#include "database/connection.hpp"
#include "database/exports.hpp"
#include "database/migrations.hpp"
#include "database/support/project_database.hpp"
#include "model/clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace tarvo {
namespace {

using testing::kProjectId;
using testing::sample_clip;

// Builds on the project database fixture, whose db(), scalar() and count() read the same file that
// the functions under test write.
class Clips : public testing::ProjectDatabase {
protected:
    // An export row with a chosen creation time and status, as the export job leaves it.
    void add_export(const std::string& id, const std::string& clip_id, const std::string& status,
                    std::int64_t revision, const std::string& created_at) {
        // Writes the row directly instead of going through insert_export, so that status and
        // created_at_utc can be set. The statement is built by pasting the arguments between
        // single quotes, so no argument may itself contain a quote.
        testing::exec(db(), "INSERT INTO exports (id, clip_id, preset, output_path, status, progress, "
                            "created_at_utc, clip_edit_revision) VALUES ('" + id + "', '" + clip_id +
                                "', 'mp4-default', '/exports/" + id + ".mp4', '" + status + "', 0, '" + created_at +
                                "', " + std::to_string(revision) + ")");
    }

    // Gives the same clip on every call, so a test can compare a loaded row with a fresh copy. The
    // notes contain a newline and the text layer contains a non-ASCII character, so a round trip
    // covers both plain text columns and UTF-8 inside the JSON.
    Clip edited_clip() {
        Clip clip = sample_clip("c1", 1000, 9000, "2024-05-01T18:10:00+00:00");
        clip.notes = "line one\nline two";
        clip.edit_revision = 2;
        clip.editor_state.canvas_preset = CanvasPreset::Vertical;
        clip.editor_state.zoom = 2.5;
        clip.editor_state.muted = true;
        TextLayer layer;
        layer.id = "t1";
        layer.text = "Hello ✓";
        layer.x = 0.5;
        layer.y = 0.9;
        layer.font_size = 48;
        layer.color = "#FFFFFF";
        layer.background_color = "#000000";
        layer.background_opacity = 0.5;
        layer.start_ms = 0;
        layer.end_ms = 4000;
        clip.editor_state.text_layers.push_back(layer);
        return clip;
    }
};

// Every stored field comes back as written, and the export fields stay empty when the clip has no
// export.
TEST_F(Clips, StoredFieldsRoundTripWithTheEditorState) {
    const Clip clip = edited_clip();
    ASSERT_TRUE(insert_clip(db(), clip).ok());
    auto loaded = load_clip(db(), kProjectId, "c1");
    ASSERT_TRUE(loaded.ok()) << loaded.error().display();
    EXPECT_EQ(loaded->id, "c1");
    EXPECT_EQ(loaded->project_id, kProjectId);
    EXPECT_EQ(loaded->start_time_ms, 1000);
    EXPECT_EQ(loaded->end_time_ms, 9000);
    EXPECT_EQ(loaded->title, clip.title);
    EXPECT_EQ(loaded->notes, clip.notes);
    EXPECT_EQ(loaded->status, "ready");
    EXPECT_EQ(loaded->target_format, "mp4");
    EXPECT_EQ(loaded->created_at_utc, clip.created_at_utc);
    EXPECT_EQ(loaded->edit_revision, 2);
    EXPECT_EQ(json::to_json(loaded->editor_state), json::to_json(clip.editor_state));
    EXPECT_FALSE(loaded->gap_warning.has_value());
    EXPECT_FALSE(loaded->export_status.has_value());
    EXPECT_FALSE(loaded->export_path.has_value());
    EXPECT_FALSE(loaded->export_stale);
    EXPECT_EQ(scalar("SELECT editor_state_json FROM clips"), json::to_json(clip.editor_state));
}

// A sample clip's editor state is stored as exactly the kDefaultEditorStateJson text, byte for
// byte.
TEST_F(Clips, NewClipStoresTheDefaultStateText) {
    ASSERT_TRUE(insert_clip(db(), sample_clip("c1", 0, 5000, "2024-05-01T18:10:00+00:00")).ok());
    EXPECT_EQ(scalar("SELECT editor_state_json FROM clips"), std::string(kDefaultEditorStateJson));
}

// The latest export by creation time wins, whatever its status. For "newer", e3 (completed at
// 18:40, revision 2) beats e2 (canceled at 18:30, revision 3). Because 2 is below the clip's
// revision 3, that export is stale.
TEST_F(Clips, LatestExportDecidesStatusPathAndStaleness) {
    ASSERT_TRUE(insert_clip(db(), sample_clip("newer", 0, 5000, "2024-05-01T18:10:00+00:00")).ok());
    ASSERT_TRUE(insert_clip(db(), sample_clip("current", 0, 5000, "2024-05-01T18:11:00+00:00")).ok());
    ASSERT_TRUE(insert_clip(db(), sample_clip("never", 0, 5000, "2024-05-01T18:12:00+00:00")).ok());
    // Raises the clip's revision above that of e3, its latest export, so that staleness shows up.
    testing::exec(db(), "UPDATE clips SET edit_revision = 3 WHERE id = 'newer'");
    add_export("e1", "newer", "failed", 1, "2024-05-01T18:20:00+00:00");
    add_export("e2", "newer", "canceled", 3, "2024-05-01T18:30:00+00:00");
    add_export("e3", "newer", "completed", 2, "2024-05-01T18:40:00+00:00");
    // e4 is the only export of "current". It is still running, and it is reported with its path
    // even though it has not completed.
    add_export("e4", "current", "exporting", 0, "2024-05-01T18:40:00+00:00");

    auto clips = list_clips(db());
    ASSERT_TRUE(clips.ok()) << clips.error().display();
    ASSERT_EQ(clips->size(), 3u);
    struct Expected {
        const char* id;
        std::optional<std::string> status, path;
        bool stale;
    };
    // The clips were created at 18:10, 18:11 and 18:12, which fixes the listed order: newer,
    // current, never.
    const std::vector<Expected> expected = {
        {"newer", "completed", "/exports/e3.mp4", true},
        {"current", "exporting", "/exports/e4.mp4", false},
        {"never", std::nullopt, std::nullopt, false},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].id);
        EXPECT_EQ((*clips)[i].id, expected[i].id);  // oldest first
        EXPECT_EQ((*clips)[i].export_status, expected[i].status);
        EXPECT_EQ((*clips)[i].export_path, expected[i].path);
        EXPECT_EQ((*clips)[i].export_stale, expected[i].stale);
    }
    // load_clip works out the same export fields that list_clips does.
    auto single = load_clip(db(), kProjectId, "newer");
    ASSERT_TRUE(single.ok());
    EXPECT_EQ(single->export_status, "completed");
    EXPECT_TRUE(single->export_stale);
}

// The wall clock steps back an hour (an NTP correction, or a machine whose hardware clock keeps
// local time) between two exports of a clip and before the next clip: the export queued last
// is still the clip's latest, at its revision, and the new clip is still listed last, although
// both carry older stamps than what came before them.
TEST_F(Clips, AWallClockSteppedBackChangesNeitherTheLatestExportNorTheOrder) {
    // Steps the clock back on construction and forward again on destruction. Because of this, an
    // ASSERT that returns out of the block still leaves the clock restored for later tests.
    struct ClockBack {
        ClockBack() { step_wall_clock_for_tests(-std::chrono::hours(1)); }
        ~ClockBack() { step_wall_clock_for_tests(std::chrono::hours(1)); }
    };
    // now_utc_rfc3339 follows the stepped clock, so every stamp taken inside the block comes out
    // an hour earlier.
    Clip first = sample_clip("first", 0, 5000, now_utc_rfc3339());
    ASSERT_TRUE(insert_clip(db(), first).ok());
    // The first export is recorded at revision 0. The one made later, after the edit, is recorded
    // at revision 1.
    ASSERT_TRUE(insert_export(db(), "before", "first", 0, "/exports/before.mp4").ok());
    {
        const ClockBack stepped;
        first.edit_revision = 1;
        first.updated_at_utc = now_utc_rfc3339();
        ASSERT_TRUE(update_clip_row(db(), first).ok());
        ASSERT_TRUE(insert_export(db(), "after", "first", 1, "/exports/after.mp4").ok());
        ASSERT_TRUE(insert_clip(db(), sample_clip("second", 0, 5000, now_utc_rfc3339())).ok());
    }
    // The stamps went back indeed.
    EXPECT_EQ(scalar("SELECT group_concat(id) FROM (SELECT id FROM exports ORDER BY created_at_utc)"), "after,before");
    EXPECT_EQ(scalar("SELECT group_concat(id) FROM (SELECT id FROM clips ORDER BY created_at_utc)"), "second,first");

    auto clips = list_clips(db());
    ASSERT_TRUE(clips.ok()) << clips.error().display();
    ASSERT_EQ(clips->size(), 2u);
    EXPECT_EQ((*clips)[0].id, "first");
    EXPECT_EQ((*clips)[1].id, "second");
    // "after" is chosen even though its stamp is older than that of "before". Its revision 1
    // matches the clip's, so it is not stale.
    EXPECT_EQ((*clips)[0].export_path, "/exports/after.mp4");
    EXPECT_FALSE((*clips)[0].export_stale);
    auto single = load_clip(db(), kProjectId, "first");
    ASSERT_TRUE(single.ok()) << single.error().display();
    EXPECT_EQ(single->export_path, "/exports/after.mp4");
    EXPECT_FALSE(single->export_stale);
}

// None of these stored texts parses as a full editor state. Each one reads as the default state,
// and the column is left exactly as it was stored.
TEST_F(Clips, UnreadableEditorStateReadsAsDefaultAndStaysStored) {
    ASSERT_TRUE(insert_clip(db(), edited_clip()).ok());
    for (const std::string& stored : std::vector<std::string>{"not json", "{}", R"({"canvasPreset":"Square"})", "[]",
                                     std::string(kDefaultEditorStateJson) + " x"}) {
        SCOPED_TRACE(stored);
        // The raw connection binds the text as a parameter, so any value can be stored, including
        // ones with quotes.
        auto connection = testing::raw_connection(db());
        ASSERT_TRUE(connection.execute("UPDATE clips SET editor_state_json = ?1", stored).ok());
        auto loaded = load_clip(db(), kProjectId, "c1");
        ASSERT_TRUE(loaded.ok()) << loaded.error().display();
        EXPECT_EQ(json::to_json(loaded->editor_state), std::string(kDefaultEditorStateJson));
        EXPECT_EQ(scalar("SELECT editor_state_json FROM clips"), stored);
    }
    // White space after the document is fine.
    auto connection = testing::raw_connection(db());
    // Trailing spaces, tabs and line breaks after a valid document are accepted, and the state is
    // read normally.
    const std::string with_space = json::to_json(edited_clip().editor_state) + " \t\r\n";
    ASSERT_TRUE(connection.execute("UPDATE clips SET editor_state_json = ?1", with_space).ok());
    EXPECT_EQ(json::to_json(load_clip(db(), kProjectId, "c1")->editor_state), json::to_json(edited_clip().editor_state));
}

TEST_F(Clips, MissingOrMistypedEditorStateColumnFailsTheRead) {
    ASSERT_TRUE(insert_clip(db(), edited_clip()).ok());
    // A value that is not text (a blob, left by a foreign tool) is a damaged row, not a state.
    testing::exec(db(), "UPDATE clips SET editor_state_json = X'7B7D'");
    auto loaded = load_clip(db(), kProjectId, "c1");
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().display(),
              "Database error: Invalid column type Blob at index: 10, name: editor_state_json");
    // Listing fails on the same row too, rather than skipping it.
    auto listed = list_clips(db());
    ASSERT_FALSE(listed.ok());
}

// Loading is limited to the given project, so the right id under the wrong project finds no row.
// Update and delete instead report a Validation error and leave the row untouched.
TEST_F(Clips, MissingClipIsNoRowsForLoadAndNotFoundForWrites) {
    ASSERT_TRUE(insert_clip(db(), edited_clip()).ok());
    auto loaded = load_clip(db(), "another-project", "c1");
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().display(), "Database error: Query returned no rows");

    Clip foreign = edited_clip();
    foreign.project_id = "another-project";
    auto updated = update_clip_row(db(), foreign);
    ASSERT_FALSE(updated.ok());
    EXPECT_EQ(updated.error().display(), "Clip was not found");

    auto deleted = delete_clip_checked(db(), "another-project", "c1");
    ASSERT_FALSE(deleted.ok());
    EXPECT_EQ(deleted.error().kind(), ErrorKind::Validation);
    EXPECT_EQ(deleted.error().display(), "Clip was not found");
    EXPECT_EQ(count("clips"), 1);
}

// update_clip_row writes the times, title, notes, updated_at_utc, edit_revision and editor state.
// Status, target_format and created_at_utc keep the values already stored.
TEST_F(Clips, UpdateWritesTheEditableFieldsOnly) {
    ASSERT_TRUE(insert_clip(db(), edited_clip()).ok());
    Clip changed = edited_clip();
    changed.start_time_ms = 2000;
    changed.title = "Renamed";
    changed.notes = "";
    changed.status = "ignored";
    changed.target_format = "ignored";
    changed.created_at_utc = "ignored";
    changed.updated_at_utc = "2024-05-01T19:00:00+00:00";
    changed.edit_revision = 3;
    changed.editor_state.text_layers.clear();
    ASSERT_TRUE(update_clip_row(db(), changed).ok());
    auto loaded = load_clip(db(), kProjectId, "c1");
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded->start_time_ms, 2000);
    EXPECT_EQ(loaded->title, "Renamed");
    EXPECT_EQ(loaded->notes, "");
    EXPECT_EQ(loaded->status, "ready");
    EXPECT_EQ(loaded->target_format, "mp4");
    EXPECT_EQ(loaded->created_at_utc, edited_clip().created_at_utc);
    EXPECT_EQ(loaded->updated_at_utc, "2024-05-01T19:00:00+00:00");
    EXPECT_EQ(loaded->edit_revision, 3);
    EXPECT_TRUE(loaded->editor_state.text_layers.empty());
}

// The database's CHECK and FOREIGN KEY constraints reject bad ranges, and their messages pass
// through unchanged. A start of 5000 with an end of 5000 fails because the end must be strictly
// greater. A start of -1 fails the start >= 0 check.
TEST_F(Clips, RangeConstraintsAreTheEngines) {
    auto reversed = insert_clip(db(), sample_clip("r", 5000, 5000, "t"));
    ASSERT_FALSE(reversed.ok());
    EXPECT_EQ(reversed.error().display(), "Database error: CHECK constraint failed: end_time_ms > start_time_ms");
    auto negative = insert_clip(db(), sample_clip("n", -1, 5000, "t"));
    ASSERT_FALSE(negative.ok());
    EXPECT_EQ(negative.error().display(), "Database error: CHECK constraint failed: start_time_ms >= 0");
    Clip orphan = sample_clip("o", 0, 5000, "t");
    orphan.project_id = "another-project";
    // The project id names no project row in this database, so the insert breaks the foreign key.
    EXPECT_EQ(insert_clip(db(), orphan).error().display(), "Database error: FOREIGN KEY constraint failed");
}

// Deleting c1 also removes its completed and failed exports (e1 and e2). It leaves e3, which
// belongs to the other clip.
TEST_F(Clips, DeleteTakesFinishedExportsAlong) {
    ASSERT_TRUE(insert_clip(db(), edited_clip()).ok());
    ASSERT_TRUE(insert_clip(db(), sample_clip("other", 0, 5000, "2024-05-01T18:11:00+00:00")).ok());
    add_export("e1", "c1", "completed", 0, "2024-05-01T18:20:00+00:00");
    add_export("e2", "c1", "failed", 0, "2024-05-01T18:21:00+00:00");
    add_export("e3", "other", "completed", 0, "2024-05-01T18:22:00+00:00");
    auto deleted = delete_clip_checked(db(), kProjectId, "c1");
    ASSERT_TRUE(deleted.ok()) << deleted.error().display();
    EXPECT_EQ(scalar("SELECT group_concat(id) FROM clips"), "other");
    EXPECT_EQ(scalar("SELECT group_concat(id) FROM exports"), "e3");
}

// A queued or exporting export blocks the delete with a Validation error, and neither the clip nor
// any export is removed.
TEST_F(Clips, DeleteRefusesWhileAnExportIsActive) {
    ASSERT_TRUE(insert_clip(db(), edited_clip()).ok());
    add_export("e1", "c1", "completed", 0, "2024-05-01T18:20:00+00:00");
    for (const char* status : {"queued", "exporting"}) {
        SCOPED_TRACE(status);
        add_export("active", "c1", status, 0, "2024-05-01T18:21:00+00:00");
        auto deleted = delete_clip_checked(db(), kProjectId, "c1");
        ASSERT_FALSE(deleted.ok());
        EXPECT_EQ(deleted.error().kind(), ErrorKind::Validation);
        EXPECT_EQ(deleted.error().display(), "Cancel the active export before deleting this clip");
        EXPECT_EQ(count("clips"), 1);
        EXPECT_EQ(count("exports"), 2);
        // Removes the active row, so that the next status starts again from the single completed
        // export, under the same id.
        testing::exec(db(), "DELETE FROM exports WHERE id = 'active'");
    }
}

TEST_F(Clips, DeleteNeverFailsHalfWayBehindAWriter) {
    ASSERT_TRUE(insert_clip(db(), edited_clip()).ok());
    // Another connection holds the write lock (as an export being queued would): the check and
    // the delete are refused together, briefly, with nothing done (the caller tries again on a
    // timer), and once it has committed they see its result.
    auto holder = open_connection(db());
    ASSERT_TRUE(holder.ok());
    // An immediate transaction takes the write lock on the holder's connection.
    auto held = sqlite::Transaction::begin_immediate(*holder);
    ASSERT_TRUE(held.ok());
    ASSERT_TRUE(holder->execute("INSERT INTO exports (id, clip_id, preset, output_path, status, progress, "
                                "created_at_utc) VALUES ('q', 'c1', 'mp4-default', '/x.mp4', 'queued', 0, 't')")
                    .ok());
    // The delete is refused with a busy error, and the clip row is still there.
    auto refused = delete_clip_checked(db(), kProjectId, "c1");
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(is_busy_database(refused.error())) << refused.error().display();
    EXPECT_EQ(count("clips"), 1);
    ASSERT_TRUE(held->commit().ok());
    // Once the holder commits, its queued export "q" is visible, and the active-export check now
    // blocks the delete.
    auto deleted = delete_clip_checked(db(), kProjectId, "c1");
    ASSERT_FALSE(deleted.ok());
    EXPECT_EQ(deleted.error().display(), "Cancel the active export before deleting this clip");
    EXPECT_EQ(count("clips"), 1);
}

}  // namespace
}  // namespace tarvo
