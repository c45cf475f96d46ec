// An FFmpeg for the driver that, on request, stops a clip export's or a full recording's run
// half-way: it writes a few bytes of the partial output, leaves a mark, and waits until it is
// killed or told to end, so that a test can end the program, or change the disk, in the middle
// of the job, or let the real run go on. It can also fail a build's runs. Every other run (and
// every run while no request stands) is the real FFmpeg.
//
//     HeldFfmpeg ffmpeg(dir);
//     HeadlessDriver driver({.env = ffmpeg.env()});
//     ffmpeg.hold(HeldFfmpeg::Job::Export);
//     ... start_export ...
//     ASSERT_TRUE(ffmpeg.wait_until_held());
#pragma once

#include "support/process_probe.hpp"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

namespace tarvo::testing {

class HeldFfmpeg {
public:
    enum class Job { Export, Build };

    explicit HeldFfmpeg(std::filesystem::path dir)
        : dir_(std::move(dir)), script_(dir_ / "ffmpeg"), held_(dir_ / "held") {
        std::filesystem::create_directories(dir_);
        const std::string held = held_.string();
        write_script(script_, "#!/bin/bash\n"
                              "for a in \"$@\"; do\n"
                              "  case \"$a\" in\n"
                              "    */exports/.export-*.partial.mp4) [ -e '" + flag(Job::Export).string() + "' ] && hold=\"$a\";;\n"
                              "    */exports/.master-*.partial.mp4) [ -e '" + flag(Job::Build).string() + "' ] && hold=\"$a\"\n"
                              "      [ -e '" + failing().string() + "' ] && { echo 'stand-in failure' >&2; exit 1; };;\n"
                              "  esac\n"
                              "done\n"
                              "if [ -n \"$hold\" ]; then\n"
                              "  printf partial > \"$hold\"\n"
                              "  trap 'kill $waiting; exit 0' USR1\n"
                              "  trap 'kill $waiting; echo \"stand-in ended\" >&2; exit 1' USR2\n"
                              "  trap 'kill $waiting; exec ffmpeg \"$@\"' HUP\n"
                              "  sleep 600 & waiting=$!\n"
                              "  echo $$ > '" + held + ".new' && mv '" + held + ".new' '" + held + "'\n"
                              "  wait $waiting\n"
                              "  exit 1\n"
                              "fi\n"
                              "exec ffmpeg \"$@\"\n");
    }

    std::map<std::string, std::optional<std::string>> env() const { return {{"TARVO_FFMPEG_PATH", script_.string()}}; }

    void hold(Job job) {
        std::filesystem::remove(held_);
        std::ofstream(flag(job)).put('\n');
    }
    void release(Job job) { std::filesystem::remove(flag(job)); }
    void fail_builds(bool fail) {
        if (fail) std::ofstream(failing()).put('\n');
        else std::filesystem::remove(failing());
    }

    // True once a held run has written its part of the output.
    bool wait_until_held(std::chrono::seconds limit = std::chrono::seconds(60)) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!std::filesystem::exists(held_)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // Ends the held run as FFmpeg ends on its own: with success (as it does when the concat
    // input cannot open its entries) or with a failure; or lets the real FFmpeg make the whole
    // output after all (RealRun).
    enum class Exit { Success, Failure, RealRun };
    void end_held(Exit exit) const {
        std::ifstream pid_file(held_);
        int pid = 0;
        const int signal = exit == Exit::Success ? SIGUSR1 : exit == Exit::Failure ? SIGUSR2 : SIGHUP;
        if (pid_file >> pid && pid > 0) ::kill(pid, signal);
    }

private:
    std::filesystem::path flag(Job job) const { return dir_ / (job == Job::Export ? "hold-export" : "hold-build"); }
    std::filesystem::path failing() const { return dir_ / "fail-build"; }

    std::filesystem::path dir_;
    std::filesystem::path script_;
    std::filesystem::path held_;
};

}  // namespace tarvo::testing
