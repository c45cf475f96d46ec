// Openings of a project with many "incomplete" segments that FFprobe cannot read: the first
// looks at them a few at a time, the next, nothing changed, does not look again, in the same
// run of the program or after a restart; a file that changed since is looked at again.
#include "project/support/project_driver.hpp"
#include "project/support/project_folder.hpp"
#include "support/process_probe.hpp"
#include "support/recorded_segments.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tarvo {
namespace {

using testing::HeadlessDriver;
using testing::ProjectFolder;
using testing::ScratchFolder;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The real FFprobe, behind a script that writes the name of each segment file it is asked to
// look at in a list.
class ListedFfprobe {
public:
    explicit ListedFfprobe(const std::filesystem::path& dir) : script_(dir / "ffprobe"), list_(dir / "looked-at") {
        testing::write_script(script_, "#!/bin/sh\n"
                                       "for arg; do case \"$arg\" in */segment_*) echo \"${arg##*/}\" >> '" +
                                           list_.string() + "';; esac; done\n"
                                           "exec ffprobe \"$@\"\n");
    }

    std::map<std::string, std::optional<std::string>> env() const { return {{"TARVO_FFPROBE_PATH", script_.string()}}; }

    // The files looked at since the last call.
    std::set<std::string> take() {
        std::set<std::string> names;
        std::ifstream in(list_);
        for (std::string name; std::getline(in, name);) names.insert(name);
        in.close();
        std::filesystem::remove(list_);
        return names;
    }

private:
    std::filesystem::path script_;
    std::filesystem::path list_;
};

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

// What was looked at is kept with the project: after a restart, only the files that changed
// since (one made whole, one written again with the same damage) are looked at.
TEST(OpeningIncompleteSegments, ARestartLooksAgainOnlyAtFilesThatChanged) {
    constexpr std::size_t kRows = 30;
    ScratchFolder scratch;
    ProjectFolder folder(scratch.path());
    folder.bulk_segments(folder.finished_session(), 0, kRows, 0, 2000, 188 * 20);
    folder.sql("UPDATE segments SET status = 'incomplete'");
    ProjectFolder other(scratch.path(), "Other");
    ListedFfprobe ffprobe(scratch.path());
    const testing::DriverOptions options{.binary = testing::default_driver_binary(false),
                                         .args = {"--threads", "2"},
                                         .env = ffprobe.env()};
    {
        HeadlessDriver driver(options);
        // An opening on a loaded machine may leave some looks to the next one.
        std::set<std::string> looked;
        for (int i = 0; i < 8 && looked.size() < kRows; ++i) {
            testing::open_project(driver, folder.root());
            looked.merge(ffprobe.take());
            testing::open_project(driver, other.root());
        }
        EXPECT_EQ(looked.size(), kRows);
        EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
    }

    testing::run_program({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x180:rate=25",
                          "-t", "2", "-c:v", "libx264", "-f", "mpegts", "-y",
                          (folder.recording() / "segment_000007.ts").string()});
    const std::filesystem::path rewritten = folder.recording() / "segment_000011.ts";
    std::filesystem::remove(rewritten);
    testing::write_bytes(rewritten, 188 * 20);

    HeadlessDriver restarted(options);
    testing::open_project(restarted, folder.root());
    EXPECT_EQ(ffprobe.take(), (std::set<std::string>{"segment_000007.ts", "segment_000011.ts"}));
    EXPECT_EQ(folder.scalar("SELECT status FROM segments WHERE sequence_number = 7"), "complete");
    EXPECT_EQ(folder.scalar("SELECT COUNT(*) FROM segments WHERE status = 'incomplete'"), std::to_string(kRows - 1));
    testing::open_project(restarted, other.root());
    testing::open_project(restarted, folder.root());
    EXPECT_TRUE(ffprobe.take().empty());
    EXPECT_EQ(restarted.finish(), 0) << restarted.stderr_text();
}

}  // namespace
}  // namespace tarvo
