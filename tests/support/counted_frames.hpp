// A stream like a live one (H.264 with B-frames at 60 frames a second, a key frame every
// 2 s, AAC at 48 kHz) whose every picture shows its own number as a row of black and white
// blocks, and the readers that find, in any file cut or joined from it, which picture is
// shown when. A number survives stream copy and re-encoding alike, so the frame that a
// position names can be compared across the preview's media, clips and the full recording.
//
// Header-only so that every test folder can use it.
#pragma once

#include "tools/child_process.hpp"
#include "tools/run_tool.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvo::testing {

inline constexpr double kCountedFrameSeconds = 1.0 / 60.0;
inline constexpr double kAacFrameSeconds = 1024.0 / 48000.0;

// The number is drawn as 32 blocks (two rows of 16), bit i in block i, white for 1.
inline constexpr int kCounterColumns = 16;
inline constexpr int kCounterRows = 2;

inline std::string run_media_tool(const std::string& tool, std::vector<std::string> args) {
    ChildCommand command;
    command.program = "/usr/bin/" + tool;
    command.args = std::move(args);
    auto out = run_tool_blocking(command, std::chrono::minutes(5));
    if (!out.ok()) throw std::runtime_error(tool + " could not run: " + out.error().display());
    if (!out->status.success()) throw std::runtime_error(tool + " failed: " + out->stderr_text);
    return out->stdout_text;
}

// `seconds` of the counted stream as MPEG-TS, made once per build tree and shared.
inline std::filesystem::path counted_frames_source(int seconds) {
    const char* binary = std::getenv("TARVO_BINARY_DIR");
    const std::filesystem::path dir = std::filesystem::path(binary ? binary : TARVO_BINARY_DIR) / "test-tmp" / "media";
    const std::filesystem::path path = dir / fmt::format("counted-60fps-bframes-aac-{}s.ts", seconds);
    if (std::filesystem::exists(path)) return path;
    std::filesystem::create_directories(dir);
    const std::filesystem::path partial = path.string() + "." + std::to_string(getpid()) + ".partial.ts";
    run_media_tool(
        "ffmpeg",
        {"-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
         fmt::format("color=c=black:s={}x{}:r=60,format=gray,geq=lum='255*mod(floor(N/pow(2\\,X+{}*Y)),2)',"
                     "scale=320:180:flags=neighbor,format=yuv420p",
                     kCounterColumns, kCounterRows, kCounterColumns),
         "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", std::to_string(seconds), "-c:v", "libx264",
         "-preset", "veryfast", "-x264-params", "bframes=3:b-adapt=0", "-g", "120", "-keyint_min", "120",
         "-sc_threshold", "0", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "64k", "-f", "mpegts", partial.string()});
    std::filesystem::rename(partial, path);  // parallel tests never see half a file
    return path;
}

struct NumberedFrame {
    double seconds = 0;  // presentation time in the file
    std::int64_t number = 0;
};

// Every picture of the file's first video stream in presentation order, with its number.
inline std::vector<NumberedFrame> numbered_frames(const std::filesystem::path& file) {
    std::vector<NumberedFrame> frames;
    std::istringstream times(run_media_tool(
        "ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries", "frame=pts_time", "-of", "csv=p=0",
                    file.string()}));
    for (std::string line; std::getline(times, line);) {
        line = line.substr(0, line.find(','));
        if (line.empty()) continue;
        frames.push_back(NumberedFrame{line == "N/A" ? std::numeric_limits<double>::quiet_NaN() : std::stod(line), 0});
    }
    const std::string pixels = run_media_tool(
        "ffmpeg", {"-nostdin", "-v", "error", "-i", file.string(), "-map", "0:v:0", "-fps_mode", "passthrough", "-vf",
                   fmt::format("scale={}:{}:flags=area,format=gray", kCounterColumns, kCounterRows), "-f", "rawvideo",
                   "-"});
    const std::size_t blocks = kCounterColumns * kCounterRows;
    if (pixels.size() != frames.size() * blocks) {
        throw std::runtime_error(fmt::format("{}: {} times for {} pictures", file.string(), frames.size(),
                                             pixels.size() / blocks));
    }
    for (std::size_t f = 0; f < frames.size(); ++f) {
        std::int64_t number = 0;
        for (std::size_t bit = 0; bit < blocks; ++bit) {
            if (static_cast<unsigned char>(pixels[f * blocks + bit]) > 127) number |= std::int64_t{1} << bit;
        }
        frames[f].number = number;
    }
    return frames;
}

// The number of the picture shown at `seconds` of a timeline on which `frames` lie: the last
// one that starts at or before it (half a millisecond of rounding allowed); -1 before the first.
inline std::int64_t number_shown_at(const std::vector<NumberedFrame>& frames, double seconds) {
    std::int64_t shown = -1;
    double best = -std::numeric_limits<double>::infinity();
    for (const auto& f : frames) {
        if (f.seconds <= seconds + 0.0005 && f.seconds >= best) {
            best = f.seconds;
            shown = f.number;
        }
    }
    return shown;
}

struct PacketTime {
    double start = 0;
    double duration = 0;
};

// The packets of the file's streams of one kind ("video", "audio"), ordered by time.
inline std::vector<PacketTime> packet_times(const std::filesystem::path& file, const std::string& kind) {
    std::vector<PacketTime> packets;
    std::istringstream listing(run_media_tool(
        "ffprobe", {"-v", "error", "-show_entries", "packet=codec_type,pts_time,duration_time", "-of", "csv=p=0",
                    file.string()}));
    for (std::string line; std::getline(listing, line);) {
        std::vector<std::string> fields;
        std::istringstream parts(line);
        for (std::string field; std::getline(parts, field, ',');) fields.push_back(field);
        if (fields.size() < 3 || fields[0] != kind || fields[1] == "N/A") continue;
        packets.push_back(PacketTime{std::stod(fields[1]), fields[2] == "N/A" ? 0.0 : std::stod(fields[2])});
    }
    std::sort(packets.begin(), packets.end(), [](const PacketTime& a, const PacketTime& b) { return a.start < b.start; });
    return packets;
}

// Where the file's media begins: its earliest audio or video packet.
inline double earliest_packet_seconds(const std::filesystem::path& file) {
    double earliest = std::numeric_limits<double>::infinity();
    for (const char* kind : {"video", "audio"}) {
        const auto packets = packet_times(file, kind);
        if (!packets.empty()) earliest = std::min(earliest, packets.front().start);
    }
    return earliest;
}

// The largest step from one packet's start to the next one's.
inline double largest_step(const std::vector<PacketTime>& packets) {
    double largest = 0;
    for (std::size_t i = 1; i < packets.size(); ++i) largest = std::max(largest, packets[i].start - packets[i - 1].start);
    return largest;
}

}  // namespace tarvo::testing
