// default_storage_location through the driver, with the XDG user folders of a scratch home.
#include "e2e/support/headless_driver.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <pwd.h>

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using testing::HeadlessDriver;

class StorageLocation : public ::testing::Test {
protected:
    void SetUp() override {
        // Naming the scratch home by process id and test name keeps parallel runs and the separate
        // tests of this suite from sharing one home.
        home_ = fs::temp_directory_path() / ("tarvo-home-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier run with the same process id and test name left behind.
        fs::remove_all(home_);
        fs::create_directories(home_ / ".config");
    }
    void TearDown() override { fs::remove_all(home_); }

    void write_user_dirs(const fs::path& config, const std::string& text) {
        fs::create_directories(config);
        std::ofstream(config / "user-dirs.dirs") << text;
    }

    testing::DriverOptions options() {
        // Removing XDG_CONFIG_HOME makes the driver fall back to the scratch home's .config, which
        // SetUp created.
        return {.env = {{"HOME", home_.string()}, {"XDG_CONFIG_HOME", std::nullopt}}};
    }

    std::string location(HeadlessDriver& driver) {
        auto answer = driver.call("default_storage_location");
        EXPECT_TRUE(answer.ok) << answer.error;
        return answer.value.get<std::string>();
    }

    fs::path home_;
};

TEST_F(StorageLocation, FollowsTheUserDirsFileOnEveryCall) {
    HeadlessDriver driver(options());
    // No file: the usual Documents folder of the home.
    EXPECT_EQ(location(driver), (home_ / "Documents" / "Tarvo Projects").string());

    // The driver expands $HOME in the file to the scratch home.
    write_user_dirs(home_ / ".config", "# written by xdg-user-dirs-update\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
    EXPECT_EQ(location(driver), (home_ / "Dokumente" / "Tarvo Projects").string());

    // Moved elsewhere: followed at once, and calling twice changes nothing on disk.
    write_user_dirs(home_ / ".config", "XDG_DOCUMENTS_DIR=\"/srv/shared docs/\"\n");
    // The trailing slash in the file yields no doubled slash: "/srv/shared docs/" becomes
    // "/srv/shared docs/Tarvo Projects".
    EXPECT_EQ(location(driver), "/srv/shared docs/Tarvo Projects");
    EXPECT_EQ(location(driver), "/srv/shared docs/Tarvo Projects");
    // Asking for the location creates no folder, neither the old default nor the new one.
    EXPECT_FALSE(fs::exists(home_ / "Documents"));
    EXPECT_FALSE(fs::exists("/srv/shared docs"));
    EXPECT_EQ(driver.finish(), 0);
}

TEST_F(StorageLocation, ReadsTheConfigFolderNamedByTheEnvironment) {
    auto opts = options();
    // Replaces the removal that options() put in for this key, so the driver reads user-dirs.dirs
    // from cfg instead.
    opts.env["XDG_CONFIG_HOME"] = (home_ / "cfg").string();
    write_user_dirs(home_ / "cfg", "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n");
    HeadlessDriver driver(opts);
    EXPECT_EQ(location(driver), (home_ / "Papers" / "Tarvo Projects").string());
    EXPECT_EQ(driver.finish(), 0);
}

TEST_F(StorageLocation, ReplacesBytesThatAreNotUtf8) {
    write_user_dirs(home_ / ".config", "XDG_DOCUMENTS_DIR=\"$HOME/Doc\xff\x41\"\n");
    HeadlessDriver driver(options());
    // The literal is split because "\xBDA" would read as one hex escape; the invalid byte is
    // replaced and the following "A" is kept.
    EXPECT_EQ(location(driver), (home_ / "Doc\xEF\xBF\xBD" "A" / "Tarvo Projects").string());
    EXPECT_EQ(driver.finish(), 0);
}

// A user with no home (no HOME and no account entry) gets "unknown path".
TEST_F(StorageLocation, UnknownPathWithoutAHome) {
    // The driver's setuid to another user only succeeds for root.
    if (::getuid() != 0) GTEST_SKIP() << "needs root to run the driver as a user with no account entry";
    constexpr uid_t kNoAccount = 54321;
    // A uid that did have an account entry would give the driver a home, and the test would prove
    // nothing.
    ASSERT_EQ(::getpwuid(kNoAccount), nullptr);
    HeadlessDriver driver({.env = {{"HOME", std::nullopt}}, .uid = kNoAccount});
    auto answer = driver.call("default_storage_location");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.error, "unknown path");
    // Shows the driver's stderr when it exits with anything but 0.
    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
}

}  // namespace
}  // namespace tarvo
