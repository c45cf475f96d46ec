// The program knows its own files in an "exports" that leads to another disk after what changes
// a file's device, inode or time and nothing of its content: a disk plugged in again, an exFAT
// mount, a `cp -r` copy, a `touch`, and the previous version's records, which hold no device or
// inode. Each case is tried against the preview, Show file, a clip from the full recording,
// Remove sources and a rebuild, which leaves one full recording behind. (Before, each of these
// disowned the file: "hls" with nothing to play, Show file "Path is outside the active
// project", no clip, Remove sources "not the file its build made", and a rebuild beside it as
// "(2)".) Strangers' files stay refused: CraftedProjectFolder covers them.
#include "database/connection.hpp"
#include "e2e/support/loop_disk.hpp"
#include "e2e/support/recording_flow_names.hpp"
#include "support/file_manager_stand_in.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace tarvo {
namespace {

using namespace recording_flow;
using testing::json;
using testing::wait_for_build;

const std::string kFullRecording = "Show \u2014 Full Recording.mp4";

void execute(const fs::path& database, const std::string& sql) {
    auto db = open_connection(database);
    if (!db.ok() || !db->execute_batch(sql).ok()) throw std::runtime_error("could not run: " + sql);
}

// The full recordings in `exports`, by name.
std::vector<std::string> full_recordings(const fs::path& exports) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(exports)) {
        const std::string name = entry.path().filename().string();
        if (name.find("Full Recording") != std::string::npos) names.push_back(name);
    }
    return names;
}

// A file given a new inode where it is, its times kept: what an exFAT or FAT mount does to
// every file.
void new_inode(const fs::path& file) {
    const fs::path copy = file.parent_path() / ".moving";
    testing::run_program({"cp", "-p", file.string(), copy.string()});
    fs::rename(copy, file);
}

struct Place {
    fs::path root;     // the project folder
    fs::path exports;  // where its "exports" leads
};

// What is tried last: with the sources removed, a clip from the full recording; with them kept,
// a rebuild or Remove sources.
enum class Then { ClipFromTheFullRecording, Rebuild, RemoveSources };

struct Case {
    std::string name;
    Then then = Then::ClipFromTheFullRecording;
    bool needs_loop_disk = false;
    // Changes what the program wrote, between two runs; gives where the project is then.
    std::function<Place(const Place&, testing::LoopDisk*)> change;
};

TEST(OwnFilesAgain, KnownAfterARemountACopyATouchOrAnUpgrade) {
    const auto another_device = [](const Place& place, testing::LoopDisk* disk) {
        EXPECT_TRUE(disk->mount_on_another_device()) << disk->why();
        return place;
    };
    const auto new_inodes = [](const Place& place, testing::LoopDisk*) {
        for (const auto& entry : fs::directory_iterator(place.exports)) new_inode(entry.path());
        return place;
    };
    const auto copied = [](const Place& place, testing::LoopDisk*) {
        Place copy{place.root.parent_path() / "Show copy", place.exports.parent_path() / "Show exports copy"};
        testing::run_program({"cp", "-r", place.root.string(), copy.root.string()});
        testing::run_program({"cp", "-r", place.exports.string(), copy.exports.string()});
        fs::remove(copy.root / "exports");
        fs::create_directory_symlink(copy.exports, copy.root / "exports");
        return copy;
    };
    const auto touched = [](const Place& place, testing::LoopDisk*) {
        for (const auto& entry : fs::directory_iterator(place.exports)) {
            testing::run_program({"touch", entry.path().string()});
        }
        return place;
    };
    // project.db as the previous version left it (schema 4): no device, inode or fingerprint of
    // the full recording, no record of the clips' files.
    const auto previous_version = [](const Place& place, testing::LoopDisk*) {
        const fs::path database = place.root / "project.db";
        if (!testing::sql_rows(database, "SELECT 1 FROM pragma_table_info('recording_master_builds') "
                                         "WHERE name = 'file_fingerprint'")
                 .empty()) {
            execute(database, "ALTER TABLE recording_master_builds DROP COLUMN file_fingerprint;");
        }
        execute(database,
                "ALTER TABLE recording_master_builds DROP COLUMN file_device; "
                "ALTER TABLE recording_master_builds DROP COLUMN file_inode; "
                "DROP TABLE export_folder_files; PRAGMA user_version = 4;");
        return place;
    };
    // The last version's records: fingerprints in the unkeyed form, which count as none, so the
    // files are known by their size, time, device and inode alone (and are given keyed ones).
    const auto unkeyed_fingerprints = [](const Place& place, testing::LoopDisk*) {
        const std::string unkeyed = "'sha256-3x64k:" + std::string(64, '0') + "'";
        execute(place.root / "project.db",
                "UPDATE recording_master_builds SET file_fingerprint = " + unkeyed +
                    " WHERE file_fingerprint IS NOT NULL; UPDATE export_folder_files SET fingerprint = " + unkeyed +
                    " WHERE fingerprint IS NOT NULL;");
        return place;
    };
    const std::vector<Case> cases = {
        {"the disk back on another device, sources removed", Then::ClipFromTheFullRecording, true, another_device},
        {"the disk back on another device, then a rebuild", Then::Rebuild, true, another_device},
        {"exFAT: every file under a new inode, sources removed", Then::ClipFromTheFullRecording, false, new_inodes},
        {"a cp -r copy of the project and of its exports, then Remove sources", Then::RemoveSources, false, copied},
        {"a cp -r copy of the project and of its exports, then a rebuild", Then::Rebuild, false, copied},
        {"touch, then Remove sources", Then::RemoveSources, false, touched},
        {"touch, then a rebuild", Then::Rebuild, false, touched},
        {"the previous version's records, sources removed", Then::ClipFromTheFullRecording, false, previous_version},
        {"the previous version's records, then Remove sources", Then::RemoveSources, false, previous_version},
        {"the last version's unkeyed fingerprints, sources removed", Then::ClipFromTheFullRecording, false,
         unkeyed_fingerprints},
        {"the last version's unkeyed fingerprints, then a rebuild", Then::Rebuild, false, unkeyed_fingerprints},
    };
    // A busy machine may take long over an opening and the checks of the media.
    constexpr auto kPatient = 120s;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool sources_removed = c.then == Then::ClipFromTheFullRecording;
        TempDir scratch("own-files-again");
        std::optional<testing::LoopDisk> disk;
        if (c.needs_loop_disk) {
            disk.emplace("own-files-disk", 64);
            if (!disk->mounted()) {
                ADD_FAILURE() << "skipped: " << disk->why();
                continue;
            }
        }
        Place place{scratch.path() / "Show", (disk ? disk->path() : scratch.path() / "Other disk") / "Show exports"};
        auto made = testing::make_recorded_project(place.root);
        fs::create_directories(place.exports);
        fs::remove_all(place.root / "exports");
        fs::create_directory_symlink(place.exports, place.root / "exports");
        testing::segment_every(made.recording_dir(), testing::generated_source({.seconds = 12}), 2);
        made.index_playlist();
        made.close_session();

        std::string clip_id;
        {
            HeadlessDriver driver;
            ASSERT_TRUE(driver.call("open_project", {{"path", place.root.string()}}, kPatient).ok);
            const testing::Answer clip =
                driver.call("create_clip", {{"request", {{"startTimeMs", 0}, {"endTimeMs", 4000}}}}, kPatient);
            ASSERT_TRUE(clip.ok) << clip.error;
            clip_id = clip.value["id"];
            const testing::Answer started = driver.call("start_export", {{"clipId", clip_id}}, kPatient);
            ASSERT_TRUE(started.ok) << started.error;
            ASSERT_EQ(final_export_event(driver, started.value.get<std::string>())["event"], "export-completed");
            ASSERT_TRUE(testing::start_build(driver).ok);
            ASSERT_EQ(wait_for_build(driver, 0, kPatient)["event"], "master-completed");
            if (sources_removed) {
                const testing::Answer removed = testing::cleanup(driver);
                ASSERT_TRUE(removed.ok) << removed.error;
            }
            EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
        }

        place = c.change(place, disk ? &*disk : nullptr);

        testing::PrivateSessionBus bus;
        HeadlessDriver driver({.env = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}}});
        const testing::Answer opened = driver.call("open_project", {{"path", place.root.string()}}, kPatient);
        ASSERT_TRUE(opened.ok) << opened.error;
        EXPECT_EQ(opened.value["masterRecording"]["status"], "completed") << opened.value["masterRecording"].dump();
        // The preview plays the full recording once it is the only media.
        EXPECT_EQ(opened.value["previewKind"], sources_removed ? "master" : "hls");
        if (sources_removed) {
            EXPECT_NO_THROW(testing::run_program(
                {"ffmpeg", "-nostdin", "-v", "error", "-i", opened.value["previewUrl"].get<std::string>(), "-f",
                 "null", "-"}));
        }
        // Show file, of the full recording and of the clip.
        const testing::Answer master_shown = driver.call("open_master_location", json::object(), kPatient);
        EXPECT_TRUE(master_shown.ok) << master_shown.error;
        const testing::Answer clip_shown = driver.call("open_export_location", {{"clipId", clip_id}}, kPatient);
        EXPECT_TRUE(clip_shown.ok) << clip_shown.error;
        EXPECT_EQ(bus.wait_for_calls(2).size(), 2u);

        switch (c.then) {
            case Then::ClipFromTheFullRecording: {
                const testing::Answer clip = driver.call(
                    "create_clip", {{"request", {{"startTimeMs", 6000}, {"endTimeMs", 9000}}}}, kPatient);
                ASSERT_TRUE(clip.ok) << clip.error;
                const testing::Answer started = driver.call("start_export", {{"clipId", clip.value["id"]}}, kPatient);
                EXPECT_TRUE(started.ok) << started.error;
                if (started.ok) {
                    EXPECT_EQ(final_export_event(driver, started.value.get<std::string>())["event"],
                              "export-completed");
                }
                break;
            }
            case Then::Rebuild: {
                // It replaces its own earlier file rather than writing "(2)" beside it.
                const testing::Answer started = testing::start_build(driver);
                EXPECT_TRUE(started.ok) << started.error;
                if (started.ok) {
                    const json built = wait_for_build(driver, 0, kPatient);
                    EXPECT_EQ(built["event"], "master-completed") << built.dump();
                }
                break;
            }
            case Then::RemoveSources: {
                const testing::Answer removed = testing::cleanup(driver);
                EXPECT_TRUE(removed.ok) << removed.error;
                if (removed.ok) EXPECT_EQ(removed.value["previewKind"], "master");
                break;
            }
        }
        EXPECT_EQ(full_recordings(place.exports), std::vector<std::string>{kFullRecording});
        EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
    }
}

}  // namespace
}  // namespace tarvo

namespace tarvo {
namespace {

std::map<std::string, int> statuses(const json& snapshot) {
    std::map<std::string, int> counts;
    for (const json& segment : snapshot["segments"]) ++counts[segment["status"].get<std::string>()];
    return counts;
}

// Each opening checks the rows against the files: a segment file missing at one opening and
// back at the next is complete again, and so are the removed sources while the full recording
// that holds them is there; a full recording that is gone is told as gone, with what can be
// done, and the preview and clips do not count on it. (Before, a row marked lost stayed so,
// and a deleted full recording still read "completed" with "master" to play.)
TEST(OwnFilesAgain, EachOpeningTakesBackWhatIsWholeAgainAndTellsWhatIsGone) {
    constexpr auto kPatient = 120s;
    TempDir scratch("rows-follow-files");
    auto made = testing::make_recorded_project(scratch.path() / "Show");
    testing::segment_every(made.recording_dir(), testing::generated_source({.seconds = 12}), 2);
    made.index_playlist();
    made.close_session();
    const fs::path root = made.project.root_dir;
    const fs::path away = scratch.path() / "away";
    fs::create_directories(away);
    const std::string second = list_segments(made.project.database_path)->at(1).file_path;

    HeadlessDriver driver;
    const auto open = [&] {
        const testing::Answer opened = driver.call("open_project", {{"path", root.string()}}, kPatient);
        EXPECT_TRUE(opened.ok) << opened.error;
        return opened.value;
    };
    // A segment file late at one opening, back at the next.
    fs::rename(root / second, away / "segment.ts");
    EXPECT_EQ(statuses(open()), (std::map<std::string, int>{{"complete", 5}, {"incomplete", 1}}));
    fs::rename(away / "segment.ts", root / second);
    EXPECT_EQ(statuses(open()), (std::map<std::string, int>{{"complete", 6}}));

    ASSERT_TRUE(testing::start_build(driver).ok);
    ASSERT_EQ(wait_for_build(driver, 0, kPatient)["event"], "master-completed");
    ASSERT_TRUE(testing::cleanup(driver).ok);
    const fs::path full_recording = root / "exports" / kFullRecording;

    // The full recording deleted while the project is open, then at the next opening.
    fs::rename(full_recording, away / kFullRecording);
    for (int opening = 0; opening < 2; ++opening) {
        const json snapshot = opening == 0 ? testing::snapshot(driver) : open();
        EXPECT_EQ(snapshot["masterRecording"]["status"], "failed") << snapshot["masterRecording"].dump();
        EXPECT_EQ(snapshot["masterRecording"]["error"],
                  "The full recording \"" + full_recording.string() +
                      "\" is no longer in the exports folder. The source segments were removed, so it cannot be "
                      "created again: put the file back, then open the project again.");
        EXPECT_EQ(snapshot["previewKind"], "hls");
        if (opening == 1) EXPECT_EQ(statuses(snapshot), (std::map<std::string, int>{{"incomplete", 6}}));
    }
    const testing::Answer clip =
        driver.call("create_clip", {{"request", {{"startTimeMs", 0}, {"endTimeMs", 4000}}}}, kPatient);
    ASSERT_TRUE(clip.ok) << clip.error;
    EXPECT_FALSE(driver.call("start_export", {{"clipId", clip.value["id"]}}, kPatient).ok);

    // Back: complete again, and played and cut from.
    fs::rename(away / kFullRecording, full_recording);
    const json back = open();
    EXPECT_EQ(back["masterRecording"]["status"], "completed");
    EXPECT_EQ(back["previewKind"], "master");
    EXPECT_EQ(statuses(back), (std::map<std::string, int>{{"complete", 6}}));
    const testing::Answer started = driver.call("start_export", {{"clipId", clip.value["id"]}}, kPatient);
    ASSERT_TRUE(started.ok) << started.error;
    EXPECT_EQ(final_export_event(driver, started.value.get<std::string>())["event"], "export-completed");
    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
}

}  // namespace
}  // namespace tarvo
