// The watch of folders that do not answer, at the exit: a look at a share whose server went
// away may come back only after the runtime it was started from is gone.
#include "project/unanswered_folders.hpp"

#include "support/share_mount.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/vfs.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Told {
    std::mutex mutex;
    std::vector<std::pair<fs::path, bool>> said;

    std::vector<std::pair<fs::path, bool>> now() {
        std::lock_guard lock(mutex);
        return said;
    }
};

// A look still out at the exit comes back after the runtime is gone: it tells nothing and
// touches nothing of that runtime (under AddressSanitizer, a post to its strand is caught).
TEST(UnansweredFolders, ALookThatComesBackAfterTheExitTouchesNothing) {
    testing::TempDir server("unanswered-exit");
    testing::ShareMount share(server.path(), {});
    if (!share.mounted()) GTEST_SKIP() << share.why();

    auto told = std::make_shared<Told>();
    auto runtime = std::make_unique<Runtime>(2, 1);
    auto folders = std::make_shared<UnansweredFolders>(runtime->executor());
    folders->tell_with([told](const fs::path& folder, bool answering) {
        std::lock_guard lock(told->mutex);
        told->said.emplace_back(folder, answering);
    });

    share.hang();
    folders->look_at(share.path(), 100ms);
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (told->now().empty() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(20ms);
    const std::vector<std::pair<fs::path, bool>> before_exit = told->now();
    ASSERT_EQ(before_exit.size(), 1u);
    EXPECT_EQ(before_exit[0].first, share.path());
    EXPECT_FALSE(before_exit[0].second);

    // The exit's teardown: the watch is closed, then the runtime stops and goes.
    folders->close();
    runtime->shutdown();
    runtime.reset();

    share.answer();
    // The look's own call answers once a call of ours does; then it ends on its thread.
    struct statfs figures {};
    ASSERT_EQ(::statfs(share.path().c_str(), &figures), 0);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(told->now(), before_exit);
    folders.reset();
}

}  // namespace
}  // namespace tarvo
