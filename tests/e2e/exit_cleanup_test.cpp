// The exit clean-up at the end of the driver's input, with stand-in jobs in every slot.
#include "e2e/support/headless_driver.hpp"
#include "e2e/support/recording_helpers.hpp"
#include "support/fake_streamlink.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace tarvo {
namespace {

using testing::DriverOptions;
using testing::HeadlessDriver;
using testing::json;
using testing::process_gone;

// The phases of the stand-in jobs, in output order, as "id:phase".
std::vector<std::string> job_phases(const HeadlessDriver& driver) {
    std::vector<std::string> phases;
    for (const auto& e : driver.events("test-job")) {
        phases.push_back(e["payload"]["id"].get<std::string>() + ":" + e["payload"]["phase"].get<std::string>());
    }
    return phases;
}

std::ptrdiff_t position(const std::vector<std::string>& phases, const std::string& phase) {
    auto it = std::find(phases.begin(), phases.end(), phase);
    return it == phases.end() ? -1 : it - phases.begin();
}

pid_t start_job(HeadlessDriver& driver, json args) {
    auto answer = driver.call("test:spawn_job", std::move(args));
    EXPECT_TRUE(answer.ok) << answer.error;
    return answer.value["childPid"].is_number() ? answer.value["childPid"].get<pid_t>() : -1;
}

// For HeadlessDriver::wait_for: `count` stand-in jobs have started.
auto jobs_started(std::size_t count) {
    return [count](const std::vector<json>& lines) {
        std::size_t started = 0;
        for (const auto& line : lines) {
            started += line.contains("event") && line["event"] == "test-job" && line["payload"]["phase"] == "started";
        }
        return started == count;
    };
}

TEST(ExitCleanup, SignalsEveryJobAndAwaitsTheFullRecordings) {
    HeadlessDriver driver({.test_hooks = true, .args = {"--exit-grace-ms", "5000"}});
    std::vector<pid_t> children;
    children.push_back(start_job(driver, {{"kind", "recording"}, {"id", "rec"}, {"child", true}, {"endDelayMs", 100}}));
    children.push_back(start_job(driver, {{"kind", "export"}, {"id", "e1"}, {"child", true}}));
    children.push_back(start_job(driver, {{"kind", "export"}, {"id", "e2"}, {"child", true}}));
    children.push_back(start_job(driver, {{"kind", "master"}, {"id", "m1"}, {"child", true}, {"endDelayMs", 300}}));
    children.push_back(start_job(driver, {{"kind", "master"}, {"id", "m2"}, {"child", true}, {"endDelayMs", 300}}));
    ASSERT_TRUE(driver.wait_for(jobs_started(5)));

    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
    auto phases = job_phases(driver);
    for (std::string id : {"rec", "e1", "e2", "m1", "m2"}) {
        EXPECT_GE(position(phases, id + ":signalled"), 0) << id;
    }
    // Full-recording jobs are awaited one after the other: the second is signalled only
    // after the first has ended, and both end before the program does.
    std::string first = position(phases, "m1:signalled") < position(phases, "m2:signalled") ? "m1" : "m2";
    std::string second = first == "m1" ? "m2" : "m1";
    EXPECT_LT(position(phases, first + ":ended"), position(phases, second + ":signalled"));
    EXPECT_GE(position(phases, second + ":ended"), 0);
    // The recording was given its time to end.
    EXPECT_GE(position(phases, "rec:ended"), 0);
    for (pid_t child : children) EXPECT_TRUE(process_gone(child)) << child;
}

// A recording that does not react within the grace period is left behind, and its child
// process is killed all the same.
TEST(ExitCleanup, KillsChildrenOfARecordingThatDoesNotStop) {
    HeadlessDriver driver({.test_hooks = true, .args = {"--exit-grace-ms", "300"}});
    pid_t child = start_job(driver, {{"kind", "recording"}, {"id", "stuck"}, {"child", true}, {"ignoreCancel", true}});
    pid_t export_child = start_job(driver, {{"kind", "export"}, {"id", "e1"}, {"child", true}, {"ignoreCancel", true}});
    ASSERT_GT(child, 0);
    EXPECT_FALSE(process_gone(child));
    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
    EXPECT_TRUE(process_gone(child));
    EXPECT_TRUE(process_gone(export_child));
    EXPECT_EQ(position(job_phases(driver), "stuck:signalled"), -1);
}

// A real recording that has not ended when the grace runs out: its tasks are left waiting, and
// they hold the stream relay's pipes and strand. They are destroyed with the runtime without
// touching a part of it that is already gone (the AddressSanitizer driver fails otherwise).
TEST(ExitCleanup, ARecordingLeftBehindAtTheExitIsLetGoCleanly) {
    testing::FakeStreamlink fake("exit-grace", {{"stream", {{"attempts", {{{"mode", "forever"}}}}}}});
    testing::TempDir storage("exit-grace");
    HeadlessDriver driver({.args = {"--threads", "2", "--exit-grace-ms", "1"}});
    auto started = driver.call("start_recording", testing::start_args(storage.path(), "Grace"));
    ASSERT_TRUE(started.ok) << started.error;
    ASSERT_TRUE(driver.wait_for(testing::events_at_least("segment-completed", 1), std::chrono::seconds(60)))
        << driver.stderr_text();
    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
    EXPECT_EQ(driver.stderr_text().find("AddressSanitizer"), std::string::npos) << driver.stderr_text();
}

TEST(ExitCleanup, NoJobStartsOnceExitHasBegun) {
    HeadlessDriver driver({.test_hooks = true});
    // Asked for before the exit but reaching its start after it: refused before it starts.
    std::int64_t late = driver.send("test:spawn_job", {{"kind", "export"}, {"id", "late"}, {"waitForExit", "start"}});
    // Started before the exit but stored after it: refused and stopped at once.
    std::int64_t racing = driver.send("test:spawn_job", {{"kind", "master"},
                                                         {"id", "racing"},
                                                         {"child", true},
                                                         {"waitForExit", "store"}});
    ASSERT_TRUE(driver.wait_for(jobs_started(1)));
    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();

    auto late_answer = driver.wait_answer(late, std::chrono::milliseconds(0));
    EXPECT_FALSE(late_answer.ok);
    EXPECT_EQ(late_answer.error, "Tarvo is closing, so no new job can start");
    auto racing_answer = driver.wait_answer(racing, std::chrono::milliseconds(0));
    EXPECT_EQ(racing_answer.error, "Tarvo is closing, so no new job can start");

    auto phases = job_phases(driver);
    EXPECT_EQ(position(phases, "late:started"), -1);
    EXPECT_GE(position(phases, "racing:signalled"), 0);
}

TEST(ExitCleanup, WithNoJobsTheExitIsImmediate) {
    HeadlessDriver driver({.test_hooks = true});
    EXPECT_TRUE(driver.call("cancel_manual_clip").ok);
    EXPECT_EQ(driver.finish(std::chrono::seconds(20)), 0);
    EXPECT_TRUE(driver.events().empty());
}

}  // namespace
}  // namespace tarvo
