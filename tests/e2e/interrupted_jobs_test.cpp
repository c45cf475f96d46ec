// A clip export or a full-recording build cut off by the end of the program: what an exit
// (SIGTERM, as when the window is closed) and a kill -9 leave in "exports" and "temp", and what
// opening the project again leaves there.
#include "e2e/support/full_recording_flow.hpp"
#include "e2e/support/headless_driver.hpp"
#include "e2e/support/held_ffmpeg.hpp"
#include "e2e/support/recording_helpers.hpp"
#include "export/support/export_media.hpp"
#include "project/support/project_driver.hpp"
#include "support/recorded_segments.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <map>
#include <cctype>
#include <set>

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HeadlessDriver;
using testing::HeldFfmpeg;
using testing::json;
using testing::TempDir;

const std::string kFinalName = "Show \u2014 Full Recording.mp4";

// `name` with each job id (a hyphenated UUID) shown as "{id}".
std::string without_ids(const std::string& name) {
    std::string shown;
    for (std::size_t i = 0; i < name.size();) {
        bool id = i + 36 <= name.size();
        for (std::size_t k = 0; id && k < 36; ++k) {
            const char c = name[i + k];
            id = (k == 8 || k == 13 || k == 18 || k == 23) ? c == '-' : std::isxdigit(static_cast<unsigned char>(c)) != 0;
        }
        if (id) {
            shown += "{id}";
            i += 36;
        } else {
            shown += name[i++];
        }
    }
    return shown;
}

// The files of a folder by name, a job id shown as "{id}", with their sizes.
std::map<std::string, std::uintmax_t> files_in(const fs::path& dir) {
    std::map<std::string, std::uintmax_t> files;
    for (const auto& entry : fs::directory_iterator(dir)) {
        files[without_ids(entry.path().filename().string())] = entry.file_size();
    }
    return files;
}

std::set<std::string> names_of(const std::map<std::string, std::uintmax_t>& files) {
    std::set<std::string> names;
    for (const auto& [name, size] : files) names.insert(name);
    return names;
}

std::string describe(const std::map<std::string, std::uintmax_t>& files) {
    std::string text;
    for (const auto& [name, size] : files) text += name + " (" + std::to_string(size) + " bytes) ";
    return text.empty() ? "nothing" : text;
}

// A stopped project of 12 s in six segments of 2 s.
testing::RecordedProject stopped_project(const fs::path& folder) {
    auto project = testing::make_recorded_project(folder);
    testing::segment_every(project.recording_dir(), testing::generated_source({.seconds = 12}), 2);
    project.index_playlist();
    project.close_session();
    return project;
}

json final_export_event(HeadlessDriver& driver, const std::string& export_id) {
    auto is_final = [&](const json& line) {
        return line.contains("event") && (line["event"] == "export-completed" || line["event"] == "export-failed") &&
               line["payload"]["exportId"] == export_id;
    };
    driver.wait_for([&](const std::vector<json>& lines) { return std::any_of(lines.begin(), lines.end(), is_final); },
                    120s);
    for (const auto& line : driver.lines()) {
        if (is_final(line)) return line;
    }
    return json();
}

enum class Stop { Kill, Terminate };

struct Case {
    std::string name;
    HeldFfmpeg::Job job;
    Stop stop;
    // What the program leaves behind once it has ended, and the row it leaves.
    std::map<std::string, std::uintmax_t> exports_after_end;
    std::set<std::string> temp_after_end;
    std::string row_after_open;
};

class InterruptedJobs : public ::testing::TestWithParam<Case> {
protected:
    TempDir storage_{"interrupted-jobs"};
};

// Whatever ends the program, opening the project again leaves nothing of the job in "temp"
// and no empty file in "exports"; a clip exported again takes the name its cut-off export had.
TEST_P(InterruptedJobs, OpeningTheProjectAgainRemovesWhatTheJobLeft) {
    const Case& c = GetParam();
    const auto made = stopped_project(storage_.path() / "Show");
    const fs::path exports = made.project.root_dir / "exports";
    const fs::path temp = made.project.root_dir / "temp";
    HeldFfmpeg ffmpeg(storage_.path() / "tools");

    std::string clip_id;
    {
        HeadlessDriver driver({.env = ffmpeg.env()});
        testing::open_project(driver, made.project.root_dir);
        clip_id = testing::success(driver, "create_clip", {{"request", {{"startTimeMs", 0}, {"endTimeMs", 4000}}}})["id"]
                      .get<std::string>();
        testing::success(driver, "update_clip",
                         {{"request",
                           {{"id", clip_id}, {"startTimeMs", 0}, {"endTimeMs", 4000}, {"title", "Clip"}, {"notes", ""}}}});
        ffmpeg.hold(c.job);
        if (c.job == HeldFfmpeg::Job::Export) {
            ASSERT_TRUE(driver.call("start_export", {{"clipId", clip_id}}).ok);
        } else {
            ASSERT_TRUE(driver.call("start_master_export").ok);
        }
        ASSERT_TRUE(ffmpeg.wait_until_held()) << driver.stderr_text();
        ::kill(driver.pid(), c.stop == Stop::Kill ? SIGKILL : SIGTERM);
        const int ended = driver.finish();
        EXPECT_EQ(ended, c.stop == Stop::Kill ? 128 + SIGKILL : 0) << driver.stderr_text();
    }
    EXPECT_EQ(files_in(exports), c.exports_after_end) << describe(files_in(exports));
    EXPECT_EQ(names_of(files_in(temp)), c.temp_after_end) << describe(files_in(temp));
    ffmpeg.release(c.job);

    HeadlessDriver driver({.env = ffmpeg.env()});
    const json opened = testing::open_project(driver, made.project.root_dir);
    EXPECT_TRUE(files_in(temp).empty()) << describe(files_in(temp));
    EXPECT_TRUE(files_in(exports).empty()) << describe(files_in(exports));
    if (c.job == HeldFfmpeg::Job::Export) {
        const json& clip = opened["clips"][0];
        EXPECT_EQ(clip["exportStatus"], c.row_after_open);
        const std::string id = testing::success(driver, "start_export", {{"clipId", clip_id}}).get<std::string>();
        const json exported = final_export_event(driver, id);
        ASSERT_EQ(exported["event"], "export-completed") << exported.dump();
        EXPECT_EQ(exported["payload"]["outputPath"], (exports / "Clip.mp4").string());
    } else {
        EXPECT_EQ(opened["masterRecording"]["status"], c.row_after_open);
    }
    EXPECT_EQ(driver.finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    EndedByExitOrKill, InterruptedJobs,
    ::testing::Values(
        // The exit waits for the export to give its name back; the manifest stays until the
        // project is opened again.
        Case{"ExportEndedByTheExit", HeldFfmpeg::Job::Export, Stop::Terminate, {}, {"concat-{id}.txt"}, "canceled"},
        Case{"ExportKilled", HeldFfmpeg::Job::Export, Stop::Kill, {{"Clip.mp4", 0}},
             {"concat-{id}.txt", "export-{id}.partial.mp4"}, "failed"},
        Case{"BuildEndedByTheExit", HeldFfmpeg::Job::Build, Stop::Terminate, {}, {}, "canceled"},
        Case{"BuildKilled", HeldFfmpeg::Job::Build, Stop::Kill, {},
             {"master-{id}.ffconcat", "master-{id}.partial.mp4"}, "canceled"}),
    [](const ::testing::TestParamInfo<Case>& param_info) { return param_info.param.name; });

class InterruptedRebuild : public ::testing::TestWithParam<Stop> {
protected:
    TempDir storage_{"interrupted-rebuild"};
};

// A rebuild cut off over a full recording that is still there and whole: that full recording
// is the project's again, and the clean-up accepts it.
TEST_P(InterruptedRebuild, TheCompletedFullRecordingStaysTheProjects) {
    const auto made = stopped_project(storage_.path() / "Show");
    const fs::path final_file = made.project.root_dir / "exports" / kFinalName;
    HeldFfmpeg ffmpeg(storage_.path() / "tools");
    std::string built_id;
    {
        HeadlessDriver driver({.env = ffmpeg.env()});
        testing::open_project(driver, made.project.root_dir);
        ASSERT_TRUE(driver.call("start_master_export").ok);
        const json built = testing::wait_for_build(driver);
        ASSERT_EQ(built["event"], "master-completed") << built.dump();
        built_id = built["payload"]["id"].get<std::string>();

        ffmpeg.hold(HeldFfmpeg::Job::Build);
        ASSERT_TRUE(testing::start_build(driver).ok);
        ASSERT_TRUE(ffmpeg.wait_until_held()) << driver.stderr_text();
        ::kill(driver.pid(), GetParam() == Stop::Kill ? SIGKILL : SIGTERM);
        driver.finish();
    }
    ffmpeg.release(HeldFfmpeg::Job::Build);
    ASSERT_TRUE(fs::exists(final_file));

    HeadlessDriver driver({.env = ffmpeg.env()});
    const json opened = testing::open_project(driver, made.project.root_dir);
    const json& master = opened["masterRecording"];
    EXPECT_EQ(master["status"], "completed") << master.dump();
    EXPECT_EQ(master["id"], built_id);
    EXPECT_EQ(master["outputPath"], final_file.string());
    EXPECT_EQ(master["error"], nullptr);
    const auto cleaned = testing::cleanup(driver);
    ASSERT_TRUE(cleaned.ok) << cleaned.error;
    EXPECT_EQ(cleaned.value["sourceSegmentsAvailable"], false);
    EXPECT_NEAR(testing::probe_duration_ms(final_file), 12000, 500);
    EXPECT_EQ(driver.finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(EndedByExitOrKill, InterruptedRebuild, ::testing::Values(Stop::Terminate, Stop::Kill),
                         [](const ::testing::TestParamInfo<Stop>& param_info) {
                             return std::string(param_info.param == Stop::Kill ? "Killed" : "EndedByTheExit");
                         });

}  // namespace
}  // namespace tarvo
