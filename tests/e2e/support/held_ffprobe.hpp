// An FFprobe for the driver that, on request, misbehaves when it is asked to check a full
// recording at its final name in "exports" (never its hidden partial beside it), as the next
// opening checks the file of a build cut off after its rename: it hangs until it is killed,
// judges the file bad, or is ended by a signal without answering. Every other run (and every
// run while no request stands) is the real FFprobe.
//
//     HeldFfprobe ffprobe(dir);
//     HeadlessDriver driver({.env = ffprobe.env()});
//     ffprobe.set(HeldFfprobe::Mode::JudgeBad);
//     ... open_project ...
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

class HeldFfprobe {
public:
    enum class Mode { Real, Hang, JudgeBad, Killed };

    explicit HeldFfprobe(std::filesystem::path dir)
        : dir_(std::move(dir)), script_(dir_ / "ffprobe"), mode_(dir_ / "mode"), asked_(dir_ / "asked") {
        std::filesystem::create_directories(dir_);
        write_script(script_, "#!/bin/bash\n"
                              "case \"$*\" in\n"
                              "  */exports/.*) ;;\n"  // the build's hidden partial, checked before its rename
                              "  *codec_type,codec_name*/exports/*)\n"
                              "    mode=$(cat '" + mode_.string() + "' 2>/dev/null)\n"
                              "    [ -n \"$mode\" ] && echo $$ > '" + asked_.string() + "'\n"
                              "    case \"$mode\" in\n"
                              "      hang) exec sleep 600;;\n"
                              "      bad) echo '{\"streams\": [], \"format\": {}}'; exit 0;;\n"
                              "      killed) kill -KILL $$;;\n"
                              "    esac;;\n"
                              "esac\n"
                              "exec ffprobe \"$@\"\n");
    }

    std::map<std::string, std::optional<std::string>> env() const { return {{"TARVO_FFPROBE_PATH", script_.string()}}; }

    void set(Mode mode) {
        std::filesystem::remove(asked_);
        if (mode == Mode::Real) {
            std::filesystem::remove(mode_);
            return;
        }
        std::ofstream(mode_) << (mode == Mode::Hang ? "hang" : mode == Mode::JudgeBad ? "bad" : "killed") << '\n';
    }

    // True once a full recording at its final name has been handed to the stand-in.
    bool wait_until_asked(std::chrono::seconds limit = std::chrono::seconds(120)) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!std::filesystem::exists(asked_)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // Ends a stand-in that still hangs (a killed program leaves it behind).
    void end_hung() const {
        std::ifstream pid_file(asked_);
        int pid = 0;
        if (pid_file >> pid && pid > 0) ::kill(pid, SIGKILL);
    }

private:
    std::filesystem::path dir_;
    std::filesystem::path script_;
    std::filesystem::path mode_;
    std::filesystem::path asked_;
};

}  // namespace tarvo::testing
