#include "platform/reveal_file.hpp"

#include "support/file_manager_stand_in.hpp"
#include "support/process_probe.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets environment variables for the length of a test and puts them back.
class ScopedEnv {
public:
    // Each call saves the value as it stood just before that call, so setting one name twice keeps
    // two entries.
    void set(const std::string& name, const std::optional<std::string>& value) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
    ~ScopedEnv() {
        // Restoring newest-first matters when a name was set twice. PATH, set by the fixture and
        // again by a test, first gets the fixture's value back and then, last, the value from
        // before the test.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else ::unsetenv(it->first.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Children of this process that have exited and were never reaped.
std::size_t zombie_children() {
    std::size_t zombies = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Only the numeric entries under /proc are processes; the rest are skipped.
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        // The command name in parentheses may itself hold ")" or spaces, so the last ")" is
        // sought. The state letter and parent pid follow it after a space, and the length check
        // leaves room for both.
        const auto paren = text.rfind(')');
        if (paren == std::string::npos || paren + 4 >= text.size()) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(text.c_str() + paren + 2, "%c %d", &state, &ppid) == 2 && ppid == getpid() && state == 'Z') {
            ++zombies;
        }
    }
    return zombies;
}

class RevealFile : public ::testing::Test {
protected:
    RevealFile() {
        file_ = dir_ / "exports" / "Show \u2014 Full Recording #1.mp4";
        fs::create_directories(file_.parent_path());
        std::ofstream(file_) << "x";
        // A stand-in opener first on the search path: it writes its arguments, one a line.
        fs::create_directories(dir_ / "bin");
        // The opener writes to a ".tmp" file and then renames it, so opened() never reads a
        // half-written list.
        testing::write_script(dir_ / "bin" / "xdg-open",
                              "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                  (dir_ / "opened").string() + ".tmp'\nmv '" + (dir_ / "opened").string() +
                                  ".tmp' '" + (dir_ / "opened").string() + "'\n");
        const char* path = std::getenv("PATH");
        env_.set("PATH", (dir_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
    }

    // What the stand-in opener was given, once it has run.
    std::optional<std::string> opened() {
        // Polls for at most 500 × 10 ms, five seconds, before giving up with nullopt.
        for (int i = 0; i < 500; ++i) {
            if (fs::exists(dir_ / "opened")) {
                std::ifstream in(dir_ / "opened");
                return std::string((std::istreambuf_iterator<char>(in)), {});
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

    testing::TempDir dir_{"tarvo reveal"};
    fs::path file_;
    ScopedEnv env_;
};

TEST_F(RevealFile, AsksTheFileManagerOnTheSessionBus) {
    testing::PrivateSessionBus bus;
    env_.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
    ASSERT_TRUE(reveal_file(file_).ok());
    const auto calls = bus.wait_for_calls(1);
    ASSERT_EQ(calls.size(), 1u);
    // The file's URI, its space, em dash, quote and "#" escaped: one item, nothing for a shell.
    gchar* uri = g_filename_to_uri(file_.c_str(), nullptr, nullptr);
    EXPECT_EQ(calls[0].uris, std::vector<std::string>{uri});
    g_free(uri);
    EXPECT_NE(calls[0].uris[0].find("%E2%80%94"), std::string::npos);
    EXPECT_NE(calls[0].uris[0].find("%23"), std::string::npos);
    EXPECT_EQ(calls[0].startup_id, "");
    // Gives a wrongly started fallback opener time to write, so that the absence of the file means
    // no opener ran.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(fs::exists(dir_ / "opened"));
}

TEST_F(RevealFile, OpensTheFolderWhenNoFileManagerAnswers) {
    struct Case {
        std::string name;
        bool bus;
    };
    for (const Case& c : std::vector<Case>{{"a bus without a file manager", true}, {"no session bus", false}}) {
        std::optional<testing::PrivateSessionBus> bus;
        if (c.bus) {
            bus.emplace(false);
            env_.set("DBUS_SESSION_BUS_ADDRESS", bus->address());
        } else {
            env_.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
            // A runtime folder that does not exist leaves no session bus to be found through it.
            env_.set("XDG_RUNTIME_DIR", (dir_ / "no-runtime").string());
        }
        // Cleared so that each case reads only what its own run wrote.
        fs::remove(dir_ / "opened");
        ASSERT_TRUE(reveal_file(file_).ok()) << c.name;
        EXPECT_EQ(opened(), file_.parent_path().string() + "\n") << c.name;
        // Started detached: nothing is left for this process to reap.
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(zombie_children(), 0u) << c.name;
    }
}

TEST_F(RevealFile, NoOpenerIsAnIoError) {
    env_.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    env_.set("XDG_RUNTIME_DIR", (dir_ / "no-runtime").string());
    // A PATH folder that does not exist holds no xdg-open at all.
    env_.set("PATH", (dir_ / "empty").string());
    const Status revealed = reveal_file(file_);
    ASSERT_FALSE(revealed.ok());
    EXPECT_EQ(revealed.error().kind(), ErrorKind::Io);
    // rfind with position 0 matches only at the start, so this checks that the message begins with
    // that text.
    EXPECT_EQ(revealed.error().display().rfind("I/O error: Could not start xdg-open", 0), 0u)
        << revealed.error().display();
}

}  // namespace
}  // namespace tarvo
