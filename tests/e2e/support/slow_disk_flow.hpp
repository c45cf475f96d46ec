// A recording on a slow disk, as an end-to-end test and a benchmark drive it: an ext4 loop
// image mounted "sync" and throttled by the block-I/O controller to a multiple of the stream's
// bytes and a number of writes per second, a stand-in stream of a known rate, markers and notes
// saved while it records, then Stop. What came of it is measured: saves refused, how late each
// segment was indexed, how long Stop took, whether the rows match the files, and what the disk
// wrote beside the media. Header-only so that benchmarks can use it too.
#pragma once

#include "e2e/support/loop_disk.hpp"
#include "e2e/support/recording_helpers.hpp"
#include "support/fake_streamlink.hpp"
#include "support/recorded_segments.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::testing {

struct SlowDiskPlan {
    double bytes_factor = 4.0;       // the disk takes this many times the stream's bytes per second
    std::uint64_t writes_per_second = 50;
    std::chrono::seconds recording{90};
    int saves = 20;                  // markers and notes, in turns, spread over the recording
    std::string driver_binary;       // empty: the build's AddressSanitizer driver
};

struct SlowDiskFigures {
    std::string skipped;  // why it could not run here; empty when it ran
    double stream_bytes_per_second = 0;
    std::chrono::milliseconds start{0};
    std::chrono::milliseconds stop{0};
    bool stop_answered = false;
    std::vector<std::string> refused;  // the errors of the saves refused
    std::vector<double> lag_seconds;   // per indexed segment: its row's time minus its file's
    std::vector<std::string> mismatches;  // rows and files that do not agree after Stop
    std::size_t segments = 0;
    std::uint64_t media_bytes = 0;     // the segment files' bytes
    LoopDisk::WriteCounts written;     // the device, from the start to the stop

    double lag_percentile(double p) const {
        if (lag_seconds.empty()) return 0;
        std::vector<double> sorted = lag_seconds;
        std::sort(sorted.begin(), sorted.end());
        const auto index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
        return sorted[std::min(index, sorted.size() - 1)];
    }
};

// Seconds since the epoch of an RFC 3339 UTC text as the program writes them.
inline double rfc3339_seconds(const std::string& text) {
    std::tm parts{};
    int fraction_digits = 0;
    double fraction = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                    &parts.tm_hour, &parts.tm_min, &parts.tm_sec) != 6) {
        return 0;
    }
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    if (const auto dot = text.find('.'); dot != std::string::npos) {
        for (std::size_t i = dot + 1; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
            fraction = fraction * 10 + (text[i] - '0');
            ++fraction_digits;
        }
        for (int i = 0; i < fraction_digits; ++i) fraction /= 10;
    }
    return static_cast<double>(::timegm(&parts)) + fraction;
}

// A stand-in stream of about 40 kB/s (a small live stream), made once per build tree.
inline std::filesystem::path slow_stream_media() {
    const std::filesystem::path media = fake_stream_media_path().parent_path() / "stream-small-40kBps.ts";
    if (std::filesystem::exists(media)) return media;
    std::filesystem::create_directories(media.parent_path());
    const std::string partial = media.string() + "." + std::to_string(::getpid()) + ".partial.ts";
    run_program({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                 "testsrc2=size=320x180:rate=30", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t",
                 "12", "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-crf", "40", "-g", "60",
                 "-keyint_min", "60", "-sc_threshold", "0", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "32k", "-f",
                 "mpegts", partial});
    std::filesystem::rename(partial, media);
    return media;
}

inline SlowDiskFigures record_on_a_slow_disk(const SlowDiskPlan& plan) {
    namespace fs = std::filesystem;
    using Clock = std::chrono::steady_clock;
    SlowDiskFigures figures;
    LoopDisk disk("slow-disk", 512, "sync");
    if (!disk.mounted()) {
        figures.skipped = "no ext4 loop image here (" + disk.why() + ")";
        return figures;
    }
    const fs::path media = slow_stream_media();
    figures.stream_bytes_per_second = static_cast<double>(fs::file_size(media)) / 12.0;
    const auto bytes_per_second = static_cast<std::uint64_t>(plan.bytes_factor * figures.stream_bytes_per_second);
    if (!disk.throttle(bytes_per_second, plan.writes_per_second)) {
        figures.skipped = "the block-I/O controller (version 1) cannot throttle " + disk.device() + " here";
        return figures;
    }
    FakeStreamlink fake("slow-disk-stream", {{"stream", {{"media", media.string()}, {"attempts", {{{"mode", "forever"}}}}}}});
    HeadlessDriver driver(DriverOptions{.binary = plan.driver_binary});

    const LoopDisk::WriteCounts before = disk.written();
    auto began = Clock::now();
    Answer started = driver.call("start_recording", start_args(disk.path() / "Projects", "Slow"), std::chrono::minutes(5));
    figures.start = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
    if (!started.ok) {
        figures.refused.push_back("start_recording: " + started.error);
        return figures;
    }
    const fs::path root = fs::path(started.value["project"]["recordingPath"].get<std::string>()).parent_path();

    const auto recording_started = Clock::now();
    const auto between = plan.recording / std::max(plan.saves, 1);
    for (int i = 0; i < plan.saves; ++i) {
        std::this_thread::sleep_until(recording_started + between * (i + 1) - between / 2);
        Answer saved;
        const std::int64_t at = 1000 * (i + 1);
        if (i % 2 == 0) {
            saved = driver.call("add_marker",
                                {{"request", {{"timestampMs", at}, {"markerType", "marker"}, {"text", "m"}, {"priority", 1}}}},
                                std::chrono::minutes(15));
        } else {
            saved = driver.call("add_note", {{"timestampMs", at}, {"text", "n"}}, std::chrono::minutes(15));
        }
        if (!saved.ok) figures.refused.push_back(saved.error);
    }
    std::this_thread::sleep_until(recording_started + plan.recording);

    began = Clock::now();
    const std::int64_t stop_id = driver.send("stop_recording");
    try {
        Answer stopped = driver.wait_answer(stop_id, std::chrono::minutes(15));
        figures.stop_answered = stopped.ok;
        if (!stopped.ok) figures.refused.push_back("stop_recording: " + stopped.error);
    } catch (const std::exception&) {
    }
    figures.stop = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
    // The end of the recording as the disk shows it: the task may still be writing it.
    driver.wait_for(status_reached("stopped"), std::chrono::minutes(15));
    figures.written.writes = disk.written().writes - before.writes;
    figures.written.bytes = disk.written().bytes - before.bytes;

    const auto rows = sql_rows(root / "project.db",
                               "SELECT file_path, file_size_bytes, status, created_at_utc FROM segments");
    std::set<std::string> named;
    for (const auto& row : rows) {
        const std::string file_path = row["file_path"].get<std::string>();
        named.insert(file_path);
        struct stat info {};
        if (::stat((root / file_path).c_str(), &info) != 0) {
            figures.mismatches.push_back(file_path + " has a row but no file");
            continue;
        }
        if (info.st_size != row["file_size_bytes"].get<std::int64_t>() || row["status"] != "complete") {
            figures.mismatches.push_back(file_path + ": row " + row.dump() + ", file of " +
                                         std::to_string(info.st_size) + " bytes");
        }
        const double written_at = static_cast<double>(info.st_mtim.tv_sec) + info.st_mtim.tv_nsec / 1e9;
        figures.lag_seconds.push_back(rfc3339_seconds(row["created_at_utc"].get<std::string>()) - written_at);
    }
    for (const std::string& file : segment_files(root / "recording")) {
        figures.media_bytes += fs::file_size(root / "recording" / file);
        if (!named.contains("recording/" + file)) figures.mismatches.push_back("recording/" + file + " has no row");
    }
    figures.segments = rows.size();
    driver.finish(std::chrono::minutes(5));
    return figures;
}

}  // namespace tarvo::testing
