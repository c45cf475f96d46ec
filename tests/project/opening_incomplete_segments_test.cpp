// Openings of a project with many "incomplete" segments that FFprobe cannot read: the first
// looks at them a few at a time, the next, nothing changed, does not look again; a file that
// changed since is looked at again.
#include "project/support/project_driver.hpp"
#include "project/support/project_folder.hpp"
#include "support/recorded_segments.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace tarvo {
namespace {

using testing::HeadlessDriver;
using testing::ProjectFolder;
using testing::ScratchFolder;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

TEST(OpeningIncompleteSegments, RowsFFprobeCannotReadAreNotLookedAtAgainUntilTheirFilesChange) {
    constexpr int kRows = 120;
    ScratchFolder scratch;
    ProjectFolder folder(scratch.path());
    // Whole in size (transport-stream packets), but no media in them.
    folder.bulk_segments(folder.finished_session(), 0, kRows, 0, 2000, 188 * 20);
    folder.sql("UPDATE segments SET status = 'incomplete'");
    ProjectFolder other(scratch.path(), "Other");
    HeadlessDriver driver({.binary = testing::default_driver_binary(false), .args = {"--threads", "2"}});

    // Each opening answers within seconds; the looks an opening has no time for are taken by the
    // next one (a few openings on a loaded machine, one where FFprobe is quick), and an opening
    // once every file has been looked at does not look again.
    std::vector<double> openings;
    for (int i = 0; i < 8 && (openings.size() < 2 || openings.back() >= 3.0); ++i) {
        const auto asked = Clock::now();
        testing::open_project(driver, folder.root());
        openings.push_back(seconds_since(asked));
        testing::open_project(driver, other.root());
    }
    const double first_s = openings.front();
    const double next_s = openings.back();
    EXPECT_LT(*std::max_element(openings.begin(), openings.end()), 15.0);
    EXPECT_LT(next_s, 3.0);
    EXPECT_EQ(folder.scalar("SELECT COUNT(*) FROM segments WHERE status = 'incomplete'"), std::to_string(kRows));

    // A file made whole since is looked at again, and taken back.
    testing::run_program({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x180:rate=25",
                          "-t", "2", "-c:v", "libx264", "-f", "mpegts", "-y",
                          (folder.recording() / "segment_000007.ts").string()});
    testing::open_project(driver, other.root());
    testing::open_project(driver, folder.root());
    EXPECT_EQ(folder.scalar("SELECT status FROM segments WHERE sequence_number = 7"), "complete");
    std::cout << fmt::format("first opening {:.2f} s, next {:.2f} s\n", first_s, next_s);
    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
}

}  // namespace
}  // namespace tarvo
