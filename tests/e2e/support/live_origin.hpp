// A live HLS origin on 127.0.0.1 (tests/fakes/live_hls_origin) for tests that run Debian's
// real streamlink, and the wrapper that points it there: the program's channel address
// becomes the origin's, every other argument stays as the program passes it.
#pragma once

#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tarvo::testing {

class LiveOrigin {
public:
    explicit LiveOrigin(const std::string& name) : dir_(name) {
        const std::filesystem::path script = source_dir() / "tests" / "fakes" / "live_hls_origin";
        const std::string folder = dir_.path().string();
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            if (null >= 0) ::dup2(null, 0);
            ::execl(script.c_str(), script.c_str(), folder.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // The first run in a build tree makes the origin's media first.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
        while (!std::filesystem::exists(dir_.path() / "port")) {
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the origin did not start");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::ifstream(dir_.path() / "port") >> port_;
        write_wrapper();
    }
    ~LiveOrigin() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    LiveOrigin(const LiveOrigin&) = delete;
    LiveOrigin& operator=(const LiveOrigin&) = delete;

    // "live", "refuse", "404", "stalled", "ended" or "offline" (see the origin's script).
    void set_mode(const std::string& mode) const {
        const auto partial = dir_.path() / "mode.partial";
        std::ofstream(partial) << mode << "\n";
        std::filesystem::rename(partial, dir_.path() / "mode");
    }

    int port() const { return port_; }
    // For TARVO_STREAMLINK_PATH.
    std::filesystem::path streamlink() const { return dir_.path() / "streamlink"; }
    const std::filesystem::path& folder() const { return dir_.path(); }

    // One line per capture attempt (a run with "--stdout"): the arguments the program gave.
    std::vector<std::string> captures() const {
        std::vector<std::string> lines;
        std::ifstream in(dir_.path() / "runs.log");
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("--stdout", 0) == 0) lines.push_back(line);
        }
        return lines;
    }

private:
    static std::filesystem::path source_dir() {
        const char* source = std::getenv("TARVO_SOURCE_DIR");
        return source ? source : TARVO_SOURCE_DIR;
    }

    // An offline channel is one whose address gives Streamlink nothing to play: the origin's
    // empty manifest, the only way the generic plugins answer "No playable streams found".
    void write_wrapper() const {
        const std::string dir = dir_.path().string();
        const std::string origin = "http://127.0.0.1:" + std::to_string(port_);
        std::ostringstream text;
        text << "#!/bin/sh\n"
             << "echo \"$*\" >> '" << dir << "/runs.log'\n"
             << "url='hlsvariant://" << origin << "/master.m3u8'\n"
             << "if [ \"$(cat '" << dir << "/mode' 2>/dev/null)\" = offline ]; then url='dash://" << origin
             << "/offline.mpd'; fi\n"
             << "n=$#\n"
             << "for a in \"$@\"; do\n"
             << "  case \"$a\" in https://*) a=\"$url\" ;; esac\n"
             << "  set -- \"$@\" \"$a\"\n"
             << "done\n"
             << "shift \"$n\"\n"
             << "exec /usr/bin/streamlink \"$@\"\n";
        const auto path = streamlink();
        std::ofstream(path) << text.str();
        std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                               std::filesystem::perms::group_exec);
    }

    TempDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace tarvo::testing
