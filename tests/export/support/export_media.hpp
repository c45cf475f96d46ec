// Real media for the export tests, made once per test binary with the real FFmpeg: an
// H.264 stream with B-frames and a keyframe every 2 s plus AAC audio, cut into HLS
// segments the way the recorder's segmenter cuts a live stream, and copied into project
// folders with their rows. Also small probes of what an export produced.
//
// Header-only so that the benchmarks can make the same media.
#pragma once

#include "project/support/project_folder.hpp"
#include "support/temp_dir.hpp"
#include "tools/run_tool.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <fstream>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvo::testing {

// Runs a tool found on PATH and returns its standard output; throws when it fails.
inline std::string run_checked(const std::string& tool, std::vector<std::string> args,
                               std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    ChildCommand command;
    command.program = tool;
    if (tool.find('/') == std::string::npos) command.program = "/usr/bin/" + tool;
    command.args = std::move(args);
    auto out = run_tool_blocking(command, limit);
    if (!out.ok()) throw std::runtime_error(tool + " could not run: " + out.error().display());
    if (!out->status.success()) throw std::runtime_error(tool + " failed: " + out->stderr_text);
    return out->stdout_text;
}

// The container duration of a media file in milliseconds, as FFprobe measures it.
inline std::int64_t probe_duration_ms(const std::filesystem::path& file) {
    const std::string text = run_checked(
        "ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file.string()});
    return static_cast<std::int64_t>(std::stod(text) * 1000.0 + 0.5);
}

// The first stream of a kind ("video", "audio") as FFprobe's JSON describes it; null when absent.
inline nlohmann::json probe_stream(const std::filesystem::path& file, const std::string& kind) {
    const auto all = nlohmann::json::parse(run_checked(
        "ffprobe", {"-v", "error", "-show_entries", "stream=codec_type,codec_name,width,height,sample_rate,nb_frames",
                    "-of", "json", file.string()}));
    for (const auto& s : all["streams"]) {
        if (s["codec_type"] == kind) return s;
    }
    return nullptr;
}

// The picture at `seconds` into the file, decoded to RGB (3 bytes a pixel, rows top first).
struct Picture {
    int width = 0;
    int height = 0;
    std::string rgb;
    std::array<int, 3> at(int x, int y) const {
        const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
        return {static_cast<unsigned char>(rgb[i]), static_cast<unsigned char>(rgb[i + 1]),
                static_cast<unsigned char>(rgb[i + 2])};
    }
};

inline Picture picture_at(const std::filesystem::path& file, double seconds) {
    const auto video = probe_stream(file, "video");
    Picture p;
    p.width = video["width"].get<int>();
    p.height = video["height"].get<int>();
    p.rgb = run_checked("ffmpeg", {"-nostdin", "-v", "error", "-ss", fmt::format("{:.3f}", seconds), "-i",
                                   file.string(), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    if (p.rgb.size() != static_cast<std::size_t>(p.width) * p.height * 3) {
        throw std::runtime_error("unexpected picture size from " + file.string());
    }
    return p;
}

// The MD5 of the first `count` decoded video frames, in order (FFmpeg's framemd5 muxer).
inline std::vector<std::string> first_frame_hashes(const std::filesystem::path& file, int count,
                                                   const std::string& input_format = {}) {
    std::vector<std::string> args = {"-nostdin", "-v", "error"};
    if (!input_format.empty()) {
        args.insert(args.end(), {"-f", input_format, "-safe", "0"});
    }
    args.insert(args.end(), {"-i", file.string(), "-map", "0:v:0", "-frames:v", std::to_string(count), "-pix_fmt",
                             "yuv420p", "-f", "framemd5", "-"});
    const std::string text = run_checked("ffmpeg", args);
    std::vector<std::string> hashes;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.empty() || line[0] == '#') continue;
        hashes.push_back(line.substr(line.rfind(',') + 1));
    }
    return hashes;
}

struct MediaSegment {
    std::string name;  // "segment_000000.ts"
    std::int64_t duration_ms = 0;
};

// The recorder-style segments of a generated stream: `seconds` of 320x180 at 30 frames a
// second (B-frames, a keyframe every 2 s) with a 440 Hz tone, segmented with "-hls_time 5" by
// stream copy. Made once in the build tree's "test-media" folder and shared by every test
// process (a maker builds in a scratch folder and renames it into place; a loser of that race
// uses the winner's).
class SegmentCache {
public:
    static const SegmentCache& standard() {
        static SegmentCache cache(30);
        return cache;
    }

    explicit SegmentCache(int seconds) {
        const auto root = std::filesystem::path(TARVO_BINARY_DIR) / "test-media";
        dir_ = root / fmt::format("export-segments-{}s-v1", seconds);
        if (!std::filesystem::exists(dir_ / "durations.txt")) {
            std::filesystem::create_directories(root);
            std::string pattern = (root / "making-XXXXXX").string();
            if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
            make(pattern, seconds);
            std::error_code ec;
            std::filesystem::rename(pattern, dir_, ec);
            if (ec) std::filesystem::remove_all(pattern, ec);  // another process was first
        }
        std::ifstream in(dir_ / "durations.txt");
        for (MediaSegment s; in >> s.name >> s.duration_ms;) segments_.push_back(s);
        if (segments_.size() < 2) throw std::runtime_error("the test media in " + dir_.string() + " is incomplete");
    }

    const std::vector<MediaSegment>& segments() const { return segments_; }
    std::filesystem::path file(const MediaSegment& s) const { return dir_ / "recording" / s.name; }
    std::filesystem::path source() const { return dir_ / "source.ts"; }
    // The first segment remuxed into an MP4: what a stand-in FFmpeg hands in as its output.
    std::filesystem::path small_mp4() const { return dir_ / "small.mp4"; }

    // Copies the segments into the project's recording folder and inserts their rows back to
    // back on the timeline from `start_ms`, numbered from 0. Returns the rows.
    std::vector<Segment> add_to(ProjectFolder& project, const std::string& session_id, std::int64_t start_ms = 0) const {
        std::vector<Segment> rows;
        std::int64_t at = start_ms;
        for (std::size_t i = 0; i < segments_.size(); ++i) {
            const auto& s = segments_[i];
            Segment row = project.add_segment(session_id, static_cast<std::int64_t>(i), at, s.duration_ms, -1);
            std::filesystem::copy_file(file(s), project.root() / row.file_path,
                                       std::filesystem::copy_options::overwrite_existing);
            rows.push_back(row);
            at += s.duration_ms;
        }
        return rows;
    }

private:
    static void make(const std::filesystem::path& dir, int seconds) {
        const auto source = dir / "source.ts";
        run_checked("ffmpeg", {"-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                               "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30",
                               "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                               "-t", std::to_string(seconds), "-c:v", "libx264", "-preset", "veryfast",
                               "-bf", "2", "-g", "60", "-keyint_min", "60", "-sc_threshold", "0", "-pix_fmt", "yuv420p",
                               "-c:a", "aac", "-b:a", "96k", "-f", "mpegts", source.string()});
        const auto seg_dir = dir / "recording";
        std::filesystem::create_directories(seg_dir);
        run_checked("ffmpeg", {"-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", source.string(),
                               "-map", "0:v:0", "-map", "0:a:0", "-c", "copy", "-f", "hls", "-hls_time", "5",
                               "-hls_list_size", "0", "-hls_playlist_type", "event", "-start_number", "0",
                               "-hls_segment_filename", (seg_dir / "segment_%06d.ts").string(),
                               (seg_dir / "live.m3u8").string()});
        std::string durations;
        for (int i = 0;; ++i) {
            const std::string name = fmt::format("segment_{:06}.ts", i);
            if (!std::filesystem::exists(seg_dir / name)) break;
            durations += fmt::format("{} {}\n", name, probe_duration_ms(seg_dir / name));
        }
        run_checked("ffmpeg", {"-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i",
                               (seg_dir / "segment_000000.ts").string(), "-c", "copy", "-movflags", "+faststart",
                               (dir / "small.mp4").string()});
        std::ofstream(dir / "durations.txt") << durations;
    }

    std::filesystem::path dir_;
    std::vector<MediaSegment> segments_;
};

}  // namespace tarvo::testing
