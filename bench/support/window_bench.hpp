// Helpers of the real-window benchmarks: a project's segments given real media, the window's scripted
// run under Xvfb (tests/e2e-window/bench.sh), and the machine's load beside the figures.
#pragma once

#include "project/support/project_folder.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

namespace tarvo::bench {

// The one-minute load average, or -1 when it cannot be read.
inline double load_average() {
    double one = -1;
    std::ifstream("/proc/loadavg") >> one;
    return one;
}

// One real 5 s H.264/AAC segment behind every segment file, and the playlist a recording of them
// leaves (each entry starts its own timestamps, hence a discontinuity before each).
inline bool give_segments_media(const testing::ProjectFolder& folder, const std::filesystem::path& scratch, int count) {
    const auto source = scratch / "source.ts";
    const std::string generate =
        "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=640x360:rate=30 -f lavfi -i sine=frequency=440 "
        "-t 5 -c:v libx264 -preset veryfast -g 60 -pix_fmt yuv420p -c:a aac -f mpegts '" + source.string() + "'";
    if (std::system(generate.c_str()) != 0) return false;
    std::ofstream playlist(folder.recording() / "live.m3u8");
    playlist << "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:5\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:EVENT\n";
    for (int i = 0; i < count; ++i) {
        const std::string name = fmt::format("segment_{:06}.ts", i);
        std::error_code ec;
        std::filesystem::remove(folder.recording() / name, ec);
        std::filesystem::create_hard_link(source, folder.recording() / name, ec);
        if (ec) return false;
        playlist << "#EXT-X-DISCONTINUITY\n#EXTINF:5.000000,\n" << name << "\n";
    }
    playlist << "#EXT-X-ENDLIST\n";
    return static_cast<bool>(playlist);
}

// The JSON line of measurements a window benchmark script prints (timeline-drag.bench.js when none is
// named, with the arguments given after the project), or "" when it printed none.
inline std::string run_window_bench(const std::filesystem::path& project, const std::string& script = {},
                                    const std::string& arguments = {}) {
    std::string command = std::string("'") + TARVO_SOURCE_DIR + "/tests/e2e-window/bench.sh' '" + TARVO_BINARY_DIR +
                          "/tarvo-e2e' '" + project.string() + "'";
    if (!script.empty()) command += " '" + script + "' " + arguments;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return {};
    std::string answer;
    char line[65536];
    // The program's own log lines may share the output: the measurements are the JSON line.
    while (fgets(line, sizeof line, pipe.get())) {
        if (std::string_view(line).starts_with("{\"")) answer = line;
    }
    return answer;
}

}  // namespace tarvo::bench
