// The recording's storage watch on its own, against a folder that stands for a far network
// share (the FUSE passthrough counts every call that reaches it) and against a plain folder:
// the looks between its full ones cost the share one call each, and what they cannot see is
// still found, at once where the share fails a call and by the next full look where the folder
// is gone while the disk still answers for its room.
#include "project/project_paths.hpp"
#include "recording/recording_storage.hpp"
#include "support/share_mount.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ShareMount;
using testing::TempDir;

// A watch of `root` running for the life of the value.
class RunningWatch {
public:
    RunningWatch(Runtime& runtime, const fs::path& root, std::chrono::milliseconds full_look_period)
        : watch_(std::make_shared<StorageWatch>(runtime.executor())), stop_(runtime.executor()) {
        task_ = spawn_task(runtime,
                           watch_recording_storage(runtime.blocking_pool(), root, watch_, stop_, kPeriod,
                                                   kStorageWriteTestPeriod, full_look_period),
                           "storage watch");
    }
    ~RunningWatch() {
        stop_.fire();
        task_.join_blocking();
    }

    static constexpr std::chrono::milliseconds kPeriod{100};

    // The fault found within `limit`, if any.
    std::optional<StorageFault> fault_within(std::chrono::seconds limit) const {
        const auto give_up = std::chrono::steady_clock::now() + limit;
        while (!watch_->found.fired() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(20ms);
        if (!watch_->found.fired()) return std::nullopt;
        return watch_->fault;
    }

private:
    std::shared_ptr<StorageWatch> watch_;
    Signal stop_;
    TaskHandle task_;
};

ShareMount::Counts minus(const ShareMount::Counts& after, const ShareMount::Counts& before) {
    ShareMount::Counts d{};
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = after[i] - before[i];
    return d;
}

fs::path made_project(const fs::path& storage) {
    const fs::path root = storage / "Show";
    fs::create_directories(recording_folder(root));
    // The files a recording folder and a project folder hold, for the full look to open.
    for (const fs::path& file : {recording_folder(root) / "live.m3u8", root / "project.db"}) {
        std::ofstream(file) << "x";
    }
    return root;
}

// Between its full looks the watch reads only the room and flags of the disk, one call to the
// share a tick: no lookups, no folder listed, no file opened and closed.
TEST(StorageWatch, ALookBetweenFullOnesIsOneCallToAShare) {
    TempDir server("watch-share");
    ShareMount share(server.path(), {});
    if (!share.mounted()) GTEST_SKIP() << share.why();
    const fs::path root = made_project(share.path());
    Runtime runtime(2, 2);
    RunningWatch watch(runtime, root, std::chrono::hours(1));

    // The first look is a full one: it lists the recording folder.
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (share.calls()[ShareMount::kLookupDir] == 0 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_GT(share.calls()[ShareMount::kLookupDir], 0u);
    std::this_thread::sleep_for(300ms);
    const ShareMount::Counts before = share.calls();
    std::this_thread::sleep_for(1500ms);
    const ShareMount::Counts looked = minus(share.calls(), before);

    EXPECT_GE(looked[ShareMount::kStatfs], 2u) << "the watch stopped looking";
    // One statfs a tick, nothing else; a slow machine may lose ticks, never add any.
    EXPECT_LE(looked[ShareMount::kStatfs], 1500ms / RunningWatch::kPeriod + 1);
    EXPECT_EQ(ShareMount::total(looked), looked[ShareMount::kStatfs]);
    EXPECT_FALSE(watch.fault_within(0s));
}

// A share that fails the tick's one call (its server went away) is looked at in full at once:
// the recording ends with the project's folder named as gone, not at the next full look.
TEST(StorageWatch, AShareThatFailsTheLookIsFoundAtOnce) {
    TempDir server("watch-share");
    ShareMount share(server.path(), {});
    if (!share.mounted()) GTEST_SKIP() << share.why();
    const fs::path root = made_project(share.path());
    Runtime runtime(2, 2);
    RunningWatch watch(runtime, root, std::chrono::hours(1));
    ASSERT_FALSE(watch.fault_within(1s));

    share.fail_with(EIO);
    const std::optional<StorageFault> fault = watch.fault_within(20s);
    share.answer();
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->problem, StorageProblem::Unreachable);
    EXPECT_EQ(fault->folder, root);
}

// A folder that is gone while its disk still answers for its room (moved away, or a disk
// unmounted lazily under the program) is found by the next full look.
TEST(StorageWatch, AFolderGoneWhileItsDiskAnswersIsFoundByTheNextFullLook) {
    TempDir storage("watch-plain");
    const fs::path root = made_project(storage.path());
    Runtime runtime(2, 2);
    RunningWatch watch(runtime, root, 400ms);
    ASSERT_FALSE(watch.fault_within(1s));

    fs::rename(root, storage.path() / "Moved");
    const std::optional<StorageFault> fault = watch.fault_within(20s);
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->problem, StorageProblem::Unreachable);
    EXPECT_EQ(fault->folder, root);
}

}  // namespace
}  // namespace tarvo
