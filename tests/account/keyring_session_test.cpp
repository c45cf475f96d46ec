// The keyring session that the credential tests run in: its gnome-keyring-daemon, which
// detaches from the session's bus, ends with the session, whether the command ends on its own
// or the session is stopped.
#include "support/process_probe.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path keyring_session_script() {
    const char* source = std::getenv("TARVO_SOURCE_DIR");
    return fs::path(source ? source : TARVO_SOURCE_DIR) / "tests" / "support" / "keyring-session.sh";
}

// The keyring daemons whose runtime folder is `runtime_dir`.
std::vector<pid_t> keyring_daemons_of(const std::string& runtime_dir) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream comm(entry.path() / "comm");
        std::string command;
        std::getline(comm, command);
        if (command != "gnome-keyring-d") continue;
        std::ifstream environ(entry.path() / "environ", std::ios::binary);
        for (std::string variable; std::getline(environ, variable, '\0');) {
            if (variable == "XDG_RUNTIME_DIR=" + runtime_dir) found.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return found;
}

// Starts the session around a shell command that notes the session's runtime folder, then
// runs `rest`. Answers the session's process id and its runtime folder.
std::pair<pid_t, std::string> start_session(const fs::path& note, const std::string& rest) {
    const std::string command = "echo \"$XDG_RUNTIME_DIR\" > '" + note.string() + "'; " + rest;
    const pid_t pid = ::fork();
    if (pid == 0) {
        const std::string script = keyring_session_script().string();
        ::execl("/bin/sh", "sh", script.c_str(), "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::string runtime_dir;
    for (int i = 0; i < 3000 && runtime_dir.empty(); ++i) {
        std::this_thread::sleep_for(10ms);
        std::ifstream in(note);
        std::getline(in, runtime_dir);
    }
    return {pid, runtime_dir};
}

int wait_exit(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(KeyringSession, TheDaemonEndsWithTheSession) {
    struct Case {
        std::string name;
        std::string rest;  // after noting the runtime folder
        bool stop;         // the session is stopped (SIGTERM) while the command runs
        int exit_code;
    };
    const Case cases[] = {{"ends on its own", "exit 3", false, 3}, {"stopped", "exec sleep 60", true, 130}};
    for (const Case& c : cases) {
        testing::TempDir dir("keyring-session");
        auto [pid, runtime_dir] = start_session(dir.path() / "runtime", c.rest);
        ASSERT_FALSE(runtime_dir.empty()) << c.name;
        if (c.stop) {
            // The daemon has started by the time the command runs.
            EXPECT_FALSE(keyring_daemons_of(runtime_dir).empty()) << c.name;
            ::kill(pid, SIGTERM);
        }
        EXPECT_EQ(wait_exit(pid), c.exit_code) << c.name;
        const auto left = keyring_daemons_of(runtime_dir);
        for (pid_t daemon : left) EXPECT_TRUE(testing::wait_until_gone(daemon, 5s)) << c.name << ": " << daemon;
        EXPECT_FALSE(fs::exists(fs::path(runtime_dir).parent_path())) << c.name;
    }
}

}  // namespace
}  // namespace tarvo
