// A power cut under a project: the disk stops taking anything at once, without writing out
// what it held in memory (an ext4 loop image shut down with no flush of its journal, then
// taken away), comes back, and the project is opened again. A row that says "complete" must
// stand over media that is on the disk; one whose file lost its media since it was indexed is
// shown as the gap it is.
#include "e2e/support/loop_disk.hpp"
#include "e2e/support/recording_flow_names.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <map>

namespace tarvo {
namespace {

using namespace recording_flow;
using testing::json;
using testing::LoopDisk;

#define REQUIRE_LOOP_DISK(disk)                                                                              \
    if (!(disk).mounted()) {                                                                                 \
        GTEST_SKIP() << "No ext4 loop image here (" << (disk).why()                                          \
                     << "): the power cut is made by shutting such a disk down, which needs root and loop " \
                        "devices";                                                                           \
    }

// Size on disk by relative path; none when the file is not there.
std::optional<std::uintmax_t> size_on_disk(const fs::path& root, const std::string& file_path) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(root / file_path, ec);
    if (ec) return std::nullopt;
    return size;
}

// Every "complete" row of a snapshot stands over a file that holds at least what was indexed.
void expect_complete_rows_over_their_media(const json& snapshot, const fs::path& root) {
    for (const auto& segment : snapshot["segments"]) {
        if (segment["status"] != "complete") continue;
        const std::optional<std::uintmax_t> size = size_on_disk(root, segment["filePath"].get<std::string>());
        ASSERT_TRUE(size.has_value()) << segment.dump();
        EXPECT_GE(*size, segment["fileSizeBytes"].get<std::uintmax_t>()) << segment.dump();
    }
}

// The power goes while the project is being recorded, or a moment after its recording was
// stopped (nothing runs; the ext4 flusher writes data out only about 30 s after it was
// written). Every segment the program had announced as indexed before the cut comes back
// whole and "complete".
TEST(PowerLoss, SegmentsIndexedBeforeACutComeBackWhole) {
    struct Case {
        const char* name;
        bool stop_first;
    };
    for (const Case& c : {Case{"recording", false}, Case{"idle", true}}) {
        SCOPED_TRACE(c.name);
        LoopDisk disk(std::string("power-loss-") + c.name, 128);
        REQUIRE_LOOP_DISK(disk);
        // Four times real time: a segment about every 1.5 s.
        FakeStreamlink fake("power-loss-stream", {{"stream", {{"attempts", {{{"mode", "forever"}, {"rate", 4}}}}}}});
        std::map<std::string, std::int64_t> indexed;  // file path: size, as announced
        fs::path folder;
        {
            HeadlessDriver driver;
            auto started = driver.call("start_recording", testing::start_args(disk.path() / "Projects", "Cut"));
            ASSERT_TRUE(started.ok) << started.error;
            folder = fs::path(started.value["project"]["recordingPath"].get<std::string>()).parent_path();
            ASSERT_TRUE(driver.wait_for(testing::events_at_least("segment-completed", 5), 90s)) << driver.stderr_text();
            if (c.stop_first) ASSERT_TRUE(driver.call("stop_recording", json::object(), 60s).ok);
            for (const auto& event : driver.events("segment-completed")) {
                indexed[event["payload"]["filePath"].get<std::string>()] = event["payload"]["fileSizeBytes"].get<std::int64_t>();
            }
            ASSERT_TRUE(disk.shut_down(LoopDisk::Flush::None));
            // The machine goes down with the disk: nothing of the program runs on.
            ::kill(driver.pid(), SIGKILL);
            driver.finish();
        }
        disk.unmount_lazily();
        ASSERT_TRUE(disk.mount_again()) << disk.why();

        HeadlessDriver driver;
        const json snapshot = testing::open_project(driver, folder);
        std::map<std::string, json> rows;
        for (const auto& segment : snapshot["segments"]) rows[segment["filePath"].get<std::string>()] = segment;
        ASSERT_GE(indexed.size(), 5u);
        for (const auto& [file_path, size] : indexed) {
            ASSERT_TRUE(rows.contains(file_path)) << file_path;
            EXPECT_EQ(rows[file_path]["status"], "complete") << file_path;
            EXPECT_EQ(size_on_disk(folder, file_path), static_cast<std::uintmax_t>(size)) << file_path;
        }
        expect_complete_rows_over_their_media(snapshot, folder);
        EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
    }
}

// Rows indexed as "complete" whose files lost their media afterwards (emptied, cut short or
// gone, as a power cut leaves them) show as the gaps they are once the project is opened: the
// snapshot says "incomplete" and a clip over them warns. A file the completed full recording
// holds, removed by "Remove sources", is no loss.
TEST(PowerLoss, OpeningShowsSegmentsThatLostTheirMediaAsGaps) {
    TempDir scratch("power-loss-rows");
    const auto recorded = testing::make_recorded_project(scratch.path() / "Show");
    testing::segment_like_the_recorder(recorded.recording_dir(), testing::generated_source({.seconds = 30}));
    recorded.index_playlist();
    recorded.close_session();
    const fs::path rec = recorded.recording_dir();

    struct Loss {
        const char* file;
        std::function<void(const fs::path&)> take;
    };
    const std::vector<Loss> losses = {
        {"segment_000001.ts", [](const fs::path& f) { fs::resize_file(f, 0); }},
        {"segment_000002.ts", [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) / 188 / 2 * 188); }},
        {"segment_000003.ts", [](const fs::path& f) { fs::remove(f); }},
    };
    for (const Loss& loss : losses) loss.take(rec / loss.file);

    HeadlessDriver driver;
    json snapshot = testing::open_project(driver, recorded.project.root_dir);
    std::int64_t lost_start = -1;
    std::int64_t lost_end = 0;
    for (const auto& segment : snapshot["segments"]) {
        const std::string name = fs::path(segment["filePath"].get<std::string>()).filename();
        const bool lost = std::any_of(losses.begin(), losses.end(), [&](const Loss& l) { return name == l.file; });
        EXPECT_EQ(segment["status"], lost ? "incomplete" : "complete") << segment.dump();
        if (lost && lost_start < 0) lost_start = segment["timelineStartMs"].get<std::int64_t>();
        if (lost) lost_end = segment["timelineStartMs"].get<std::int64_t>() + segment["durationMs"].get<std::int64_t>();
    }
    ASSERT_GE(lost_start, 0);
    const json clip =
        testing::success(driver, "create_clip", {{"request", {{"startTimeMs", lost_start}, {"endTimeMs", lost_end}}}});
    EXPECT_EQ(clip["gapWarning"],
              "This clip crosses 3 segments that were not recorded whole; exported media will leave them out.");

    // The full recording of what is left, then its sources removed: their rows stay "complete".
    ASSERT_TRUE(testing::start_build(driver).ok);
    const json built = testing::wait_for_build(driver, 0, 120s);
    ASSERT_EQ(built["event"], "master-completed") << built.dump();
    auto cleaned = testing::cleanup(driver);
    ASSERT_TRUE(cleaned.ok) << cleaned.error;
    EXPECT_FALSE(fs::exists(rec / "segment_000000.ts"));
    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();

    HeadlessDriver again;
    snapshot = testing::open_project(again, recorded.project.root_dir);
    std::size_t complete = 0;
    for (const auto& segment : snapshot["segments"]) complete += segment["status"] == "complete" ? 1 : 0;
    EXPECT_EQ(complete, snapshot["segments"].size() - losses.size());
    EXPECT_EQ(again.finish(), 0) << again.stderr_text();
}

}  // namespace
}  // namespace tarvo
