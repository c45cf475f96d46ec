// The exit clean-up and the job maps, on a real AppState.
#include "lib/exit_cleanup.hpp"

#include "lib/setup.hpp"

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace tarvo {
namespace {

using namespace std::chrono_literals;

Task<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

class ExitCleanupTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto made = setup_app_state(runtime_, TARVO_BINARY_DIR);
        ASSERT_TRUE(made.ok()) << made.error().display();
        state_ = std::move(made).value();
    }

    // A job whose task ends when its signal fires, after `linger`; counts in `ended`.
    JobHandle job(std::atomic<int>& ended, std::chrono::milliseconds linger = 0ms) {
        Signal cancel(runtime_.executor());
        auto body = [](Signal s, std::atomic<int>& done, std::chrono::milliseconds d) -> Task<void> {
            co_await s.wait();
            if (d.count() > 0) co_await sleep_for(d);
            ++done;
        };
        TaskHandle task = spawn_task(runtime_, body(cancel, ended, linger));
        return JobHandle{cancel, task};
    }

    template <typename T>
    T run(Task<T> task) {
        return block_on(runtime_.new_strand(), std::move(task));
    }

    void exit() { run(exit_cleanup(*state_, 2s)); }

    Runtime runtime_{4};
    std::shared_ptr<AppState> state_;
};

TEST_F(ExitCleanupTest, WithNothingRunningItReturnsAndRunsAgain) {
    exit();
    exit();
    EXPECT_TRUE(state_->exit_gate->closed());
}

// The exports are given the exit's grace to clean up after themselves (their partial files and
// the empty files that reserve their names); the full recordings are waited for to the end.
TEST_F(ExitCleanupTest, EmptiesTheMapsAndWaitsForTheJobsToEnd) {
    std::atomic<int> exports_ended{0}, masters_ended{0};
    ASSERT_TRUE(run(state_->export_jobs.insert("e1", job(exports_ended, 300ms))).ok());
    ASSERT_TRUE(run(state_->export_jobs.insert("e2", job(exports_ended, 300ms))).ok());
    ASSERT_TRUE(run(state_->master_jobs.insert("p1", job(masters_ended, 50ms))).ok());
    ASSERT_TRUE(run(state_->master_jobs.insert("p2", job(masters_ended, 50ms))).ok());

    run(exit_cleanup(*state_, 30s));
    EXPECT_EQ(masters_ended.load(), 2);
    EXPECT_EQ(exports_ended.load(), 2);
    EXPECT_EQ(run(state_->export_jobs.size()), 0u);
    EXPECT_EQ(run(state_->master_jobs.size()), 0u);

    // A second exit finds nothing; the recording slot is untouched (still empty).
    exit();
    auto recording = run(state_->recording.job->lock());
    EXPECT_FALSE(recording->has_value());
}

// An export that takes longer than the grace to end does not hold the exit beyond it.
TEST_F(ExitCleanupTest, AnExportIsWaitedForOnlyWithinTheGrace) {
    std::atomic<int> ended{0};
    ASSERT_TRUE(run(state_->export_jobs.insert("slow", job(ended, 20s))).ok());
    run(exit_cleanup(*state_, 100ms));
    EXPECT_EQ(ended.load(), 0);
}

TEST_F(ExitCleanupTest, TheRecordingIsSignalledAndStaysInItsSlot) {
    std::atomic<int> ended{0};
    JobHandle handle = job(ended);
    {
        auto slot = run(state_->recording.job->lock());
        slot->emplace(RecordingJob{"project-1", handle.cancel, handle.task});
    }
    exit();
    EXPECT_EQ(ended.load(), 1);  // well within the grace period
    auto slot = run(state_->recording.job->lock());
    ASSERT_TRUE(slot->has_value());
    EXPECT_TRUE((*slot)->cancel_signal.fired());
    slot.unlock();
    exit();  // fires again, harmlessly
}

// Recording, then exports, then full recordings: each step is held at its slot's lock by a
// command, and the signals of the later steps must not have fired while it waits.
TEST_F(ExitCleanupTest, SignalsTheRecordingThenTheExportsThenTheFullRecordings) {
    std::atomic<int> ended{0};
    JobHandle recording = job(ended);
    JobHandle exported = job(ended);
    JobHandle master = job(ended);
    {
        auto slot = run(state_->recording.job->lock());
        slot->emplace(RecordingJob{"project-1", recording.cancel, recording.task});
    }
    ASSERT_TRUE(run(state_->export_jobs.insert("e1", exported)).ok());
    ASSERT_TRUE(run(state_->master_jobs.insert("p1", master)).ok());

    // Commands that hold the two map locks until told to let go.
    auto holder = [](AsyncGuarded<ExportJobMap::Table>& jobs, std::atomic<bool>& held, Signal release) -> Task<void> {
        auto table = co_await jobs.lock();
        held = true;
        co_await release.wait();
    };
    Signal release_exports(runtime_.executor()), release_masters(runtime_.executor());
    std::atomic<bool> exports_held{false}, masters_held{false};
    TaskHandle export_holder = spawn_task(runtime_, holder(*state_->export_jobs.jobs, exports_held, release_exports));
    TaskHandle master_holder = spawn_task(runtime_, holder(*state_->master_jobs.jobs, masters_held, release_masters));
    while (!exports_held || !masters_held) std::this_thread::sleep_for(1ms);

    std::thread exiting([this] { exit(); });
    auto wait_fired = [](const Signal& s) {
        for (int i = 0; i < 5000 && !s.fired(); ++i) std::this_thread::sleep_for(1ms);
        return s.fired();
    };
    EXPECT_TRUE(wait_fired(recording.cancel));
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(exported.cancel.fired());
    EXPECT_FALSE(master.cancel.fired());

    release_exports.fire();
    EXPECT_TRUE(wait_fired(exported.cancel));
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(master.cancel.fired());

    release_masters.fire();
    exiting.join();
    EXPECT_TRUE(master.cancel.fired());
    EXPECT_TRUE(master.task.finished());  // awaited
    export_holder.join_blocking();
    master_holder.join_blocking();
}

TEST_F(ExitCleanupTest, AFullRecordingTaskThatFailedDoesNotStopTheExit) {
    auto throws = []() -> Task<void> {
        co_await sleep_for(1ms);
        throw std::runtime_error("boom");
    };
    TaskHandle failed = spawn_task(runtime_, throws(), "failing job");
    failed.join_blocking();
    std::atomic<int> ended{0};
    ASSERT_TRUE(run(state_->master_jobs.insert("p1", JobHandle{Signal(runtime_.executor()), failed})).ok());
    ASSERT_TRUE(run(state_->master_jobs.insert("p2", job(ended))).ok());
    exit();
    EXPECT_EQ(ended.load(), 1);
}

TEST_F(ExitCleanupTest, WaitsForACommandHoldingAMapLock) {
    std::atomic<int> ended{0};
    std::atomic<bool> holding{false}, released{false};
    ASSERT_TRUE(run(state_->master_jobs.insert("p1", job(ended))).ok());
    auto holder = [](const MasterJobMap& map, std::atomic<bool>& held, std::atomic<bool>& done) -> Task<void> {
        auto table = co_await map.jobs->lock();
        held = true;
        co_await sleep_for(200ms);
        done = true;
    };
    TaskHandle locked = spawn_task(runtime_, holder(state_->master_jobs, holding, released));
    while (!holding) std::this_thread::sleep_for(1ms);
    exit();
    // The exit could take the map only after the holder let it go.
    EXPECT_TRUE(released.load());
    EXPECT_EQ(ended.load(), 1);
    locked.join_blocking();
}

TEST_F(ExitCleanupTest, AJobStoredAfterExitBeganIsRefusedAndStopped) {
    exit();
    std::atomic<int> ended{0};
    JobHandle late = job(ended);
    Status stored = run(state_->export_jobs.insert("late", late));
    ASSERT_FALSE(stored.ok());
    EXPECT_EQ(stored.error().display(), "Tarvo is closing, so no new job can start");
    late.task.join_blocking();
    EXPECT_EQ(ended.load(), 1);
    EXPECT_EQ(run(state_->export_jobs.size()), 0u);
}

TEST_F(ExitCleanupTest, MasterJobRunningPrunesFinishedBuilds) {
    std::atomic<int> ended{0};
    JobHandle running = job(ended);
    JobHandle finished = job(ended);
    finished.cancel.fire();
    finished.task.join_blocking();
    ASSERT_TRUE(run(state_->master_jobs.insert("running", running)).ok());
    ASSERT_TRUE(run(state_->master_jobs.insert("finished", finished)).ok());
    EXPECT_TRUE(run(master_job_running(state_->master_jobs, "running")));
    EXPECT_FALSE(run(master_job_running(state_->master_jobs, "finished")));
    EXPECT_FALSE(run(master_job_running(state_->master_jobs, "other")));
    EXPECT_EQ(run(state_->master_jobs.size()), 1u);  // the finished entry is gone

    // Storing under a key already present replaces the earlier entry.
    JobHandle replacement = job(ended);
    ASSERT_TRUE(run(state_->master_jobs.insert("running", replacement)).ok());
    EXPECT_EQ(run(state_->master_jobs.size()), 1u);
    running.cancel.fire();
    exit();
}

}  // namespace
}  // namespace tarvo
