// A clip export and a full recording whose FFmpeg finishes while another program holds the
// project's database: a job whose media is made is finished. Each ends "completed" with its
// file whole under its own name, once the database lets its row be written; nothing is
// deleted or made again because the row waited.
#include "e2e/support/recording_flow_names.hpp"
#include "support/foreign_write_lock.hpp"
#include "support/process_probe.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tarvo {
namespace {

using namespace recording_flow;
using testing::ForeignWriteLock;
using testing::json;

// An FFmpeg that, while the gate file is there, waits before each run of an export or a full
// recording; every run is the real FFmpeg.
class GatedFfmpeg {
public:
    explicit GatedFfmpeg(const fs::path& dir) : script_(dir / "ffmpeg"), gate_(dir / "gate"), waiting_(dir / "waiting") {
        fs::create_directories(dir);
        testing::write_script(script_, "#!/bin/bash\n"
                                       "for a in \"$@\"; do\n"
                                       "  case \"$a\" in */exports/.export-*.partial.mp4|*/exports/.master-*.partial.mp4) gated=1;; esac\n"
                                       "done\n"
                                       "if [ -n \"$gated\" ]; then\n"
                                       "  touch '" + waiting_.string() + "'\n"
                                       "  while [ -e '" + gate_.string() + "' ]; do sleep 0.05; done\n"
                                       "fi\n"
                                       "exec ffmpeg \"$@\"\n");
    }
    std::map<std::string, std::optional<std::string>> env() const { return {{"TARVO_FFMPEG_PATH", script_.string()}}; }
    void close() {
        fs::remove(waiting_);
        std::ofstream(gate_).put('\n');
    }
    bool wait_until_waiting() const {
        for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
            if (fs::exists(waiting_)) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    void open() { fs::remove(gate_); }

private:
    fs::path script_;
    fs::path gate_;
    fs::path waiting_;
};

// The job's FFmpeg runs and ends while another program holds the database for `held`.
void run_under_lock(GatedFfmpeg& ffmpeg, const fs::path& database, std::chrono::seconds held) {
    ASSERT_TRUE(ffmpeg.wait_until_waiting());
    ForeignWriteLock lock(database);
    ffmpeg.open();
    std::this_thread::sleep_for(held);
    lock.release();
}

TEST(BusyDatabaseJobs, ExportAndFullRecordingFinishedUnderALockEndCompleted) {
    TempDir storage("busy-db-jobs");
    const auto made = testing::stopped_recorded_project(storage.path() / "Show", 8);
    const fs::path database = made.project.database_path;
    GatedFfmpeg ffmpeg(storage.path() / "ffmpeg");
    HeadlessDriver driver({.binary = testing::default_driver_binary(false), .args = {"--threads", "2"}, .env = ffmpeg.env()});
    testing::open_project(driver, made.project.root_dir);

    // A clip export: longer than SQLite's usual 5 s wait, twice over.
    const json clip = testing::success(driver, "create_clip", {{"request", {{"startTimeMs", 0}, {"endTimeMs", 4000}}}});
    ffmpeg.close();
    const std::string export_id = testing::success(driver, "start_export", {{"clipId", clip["id"]}}).get<std::string>();
    run_under_lock(ffmpeg, database, 12s);
    const json exported = testing::final_export_event(driver, export_id);
    EXPECT_EQ(exported["event"], "export-completed") << exported.dump();
    const fs::path output = exported["payload"]["outputPath"].get<std::string>();
    EXPECT_EQ(output.filename().string().find("(2)"), std::string::npos) << output;
    EXPECT_GT(fs::file_size(output), 1000u);
    const json snapshot = testing::success(driver, "get_project_snapshot");
    const auto rows = testing::sql_rows(database, "SELECT status, output_path FROM exports");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["status"], "completed");
    EXPECT_EQ(rows[0]["output_path"], output.string());

    // The full recording.
    ffmpeg.close();
    ASSERT_TRUE(testing::start_build(driver).ok);
    run_under_lock(ffmpeg, database, 12s);
    const json built = testing::wait_for_build(driver);
    EXPECT_EQ(built["event"], "master-completed") << built.dump();
    const fs::path full = built["payload"]["outputPath"].get<std::string>();
    EXPECT_TRUE(fs::exists(full)) << full;
    (void)testing::success(driver, "get_project_snapshot");
    EXPECT_EQ(testing::sql_rows(database, "SELECT status FROM recording_masters").at(0)["status"], "completed");
    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
    EXPECT_TRUE(fs::exists(full)) << full;
}

}  // namespace
}  // namespace tarvo
