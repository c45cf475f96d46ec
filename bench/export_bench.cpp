// Costs of a clip export, each against an anchor measured in the same run, alternated five
// times, medians printed:
//  - depth: a 5 s re-encoded clip at 1 minute and at 60 minutes into a 61-minute full
//    recording (320x180). Goal: time at 60 min / time at 1 min <= 1.2 (the export must not
//    decode the hour before the clip).
//  - copy: a 60 s stream-copy export of six 10 s segments (1080p, 30 Mbit/s) against the
//    plain FFmpeg command that makes the same copy. Goal: export / plain <= 1.1.
// Each export is timed from start_export to its "export-completed" event, so it includes the
// database rows, the manifest and the FFprobe validation.
#include "export/concat_manifest.hpp"
#include "export/start_export.hpp"
#include "export/support/export_media.hpp"
#include "lib/app_state.hpp"
#include "lib/events.hpp"
#include "lib/setup.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tarvo::testing::run_checked;

// Wakes the bench when an export's final event arrives.
class FinalEvents final : public tarvo::EventSink {
public:
    void emit(std::string name, std::string payload_json) override {
        if (name != "export-completed" && name != "export-failed") return;
        auto payload = nlohmann::json::parse(payload_json);
        std::lock_guard lock(mutex_);
        finished_[payload["exportId"].get<std::string>()] = name + " " + payload["error"].dump();
        changed_.notify_all();
    }
    std::string wait(const std::string& export_id) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return finished_.contains(export_id); });
        return finished_[export_id];
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::string> finished_;
};

fs::path media_dir() {
    const fs::path dir = fs::path(TARVO_BINARY_DIR) / "test-media" / "export-bench-v1";
    fs::create_directories(dir);
    return dir;
}

// 10 s made once and joined 366 times by stream copy: a 61-minute full recording.
fs::path hour_long_recording() {
    const fs::path out = media_dir() / "full-61min.mp4";
    if (fs::exists(out)) return out;
    const fs::path piece = media_dir() / "piece-10s.ts";
    run_checked("ffmpeg", {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30", "-f",
                           "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "10", "-c:v", "libx264",
                           "-preset", "veryfast", "-g", "60", "-pix_fmt", "yuv420p", "-c:a", "aac", "-f", "mpegts",
                           piece.string()});
    std::string list = "ffconcat version 1.0\n";
    for (int i = 0; i < 366; ++i) list += "file '" + piece.string() + "'\n";
    const fs::path manifest = media_dir() / "hour.txt";
    std::ofstream(manifest) << list;
    const fs::path making = media_dir() / "full-61min.making.mp4";
    run_checked("ffmpeg", {"-nostdin", "-v", "error", "-y", "-f", "concat", "-safe", "0", "-i", manifest.string(), "-c",
                           "copy", "-movflags", "+faststart", making.string()},
                std::chrono::minutes(10));
    fs::rename(making, out);
    return out;
}

// One 10 s segment of 1080p at a constant 30 Mbit/s, as the recorder would store it.
fs::path heavy_segment() {
    const fs::path out = media_dir() / "heavy-10s.ts";
    if (fs::exists(out)) return out;
    const fs::path making = media_dir() / "heavy-10s.making.ts";
    run_checked("ffmpeg", {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30",
                           "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "10", "-c:v", "libx264",
                           "-preset", "ultrafast", "-g", "60", "-b:v", "30M", "-minrate", "30M", "-maxrate", "30M",
                           "-bufsize", "30M", "-x264-params", "nal-hrd=cbr", "-pix_fmt", "yuv420p", "-c:a", "aac", "-f",
                           "mpegts", making.string()},
                std::chrono::minutes(10));
    fs::rename(making, out);
    return out;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

class Bench {
public:
    Bench() : project_(scratch_.path(), "Bench") {
        auto made = tarvo::setup_app_state(runtime_, TARVO_BINARY_DIR);
        if (!made.ok()) throw std::runtime_error(made.error().display());
        state_ = std::move(made).value();
        app_ = tarvo::AppHandle(state_, events_, &runtime_);
        session_ = project_.finished_session();
        tarvo::ActiveProject active{project_.root(), project_.db(), project_.project()};
        auto open = [](tarvo::AppState& s, tarvo::ActiveProject p) -> tarvo::Task<void> {
            auto slot = co_await s.project.lock();
            *slot = std::move(p);
        };
        tarvo::block_on(runtime_.new_strand(), open(*state_, active));
    }
    ~Bench() { runtime_.shutdown(); }

    // Seconds from start_export to the final event; throws when the export fails.
    double export_seconds(const std::string& clip_id) {
        const auto began = Clock::now();
        auto id = tarvo::block_on(runtime_.new_strand(), tarvo::start_export(app_, clip_id));
        if (!id.ok()) throw std::runtime_error(id.error().display());
        const std::string outcome = events_->wait(*id);
        if (!outcome.starts_with("export-completed")) throw std::runtime_error(outcome);
        return std::chrono::duration<double>(Clock::now() - began).count();
    }

    tarvo::testing::ScratchFolder scratch_;
    tarvo::testing::ProjectFolder project_;
    std::string session_;

private:
    tarvo::Runtime runtime_;
    std::shared_ptr<tarvo::AppState> state_;
    std::shared_ptr<FinalEvents> events_ = std::make_shared<FinalEvents>();
    tarvo::AppHandle app_;
};

void depth_ratio() {
    const fs::path full = hour_long_recording();
    Bench bench;
    // The segments the full recording was made of, their files gone (cleaned up).
    bench.project_.bulk_segments(bench.session_, 0, 366, 0, 10'000, 0);
    fs::remove_all(bench.project_.recording());
    bench.project_.set_master("completed", full);
    tarvo::ClipEditorState edited;
    edited.volume = 0.8;
    const auto near = bench.project_.add_clip(60'000, 65'000, "At 1 min", edited);
    const auto deep = bench.project_.add_clip(3'600'000, 3'605'000, "At 60 min", edited);

    std::vector<double> at_1, at_60;
    for (int round = 0; round < 5; ++round) {
        at_1.push_back(bench.export_seconds(near.id));
        at_60.push_back(bench.export_seconds(deep.id));
    }
    const double a = median(at_1), b = median(at_60);
    std::printf("re-encode 5 s at 1 min   %.3f s (median of 5)\n", a);
    std::printf("re-encode 5 s at 60 min  %.3f s (median of 5)\n", b);
    std::printf("ratio 60 min / 1 min     %.2f (goal <= 1.20: %s)\n\n", b / a, b / a <= 1.2 ? "met" : "NOT met");
}

void copy_ratio() {
    const fs::path segment = heavy_segment();
    Bench bench;
    std::vector<tarvo::Segment> rows;
    for (int i = 0; i < 6; ++i) {
        rows.push_back(bench.project_.add_segment(bench.session_, i, i * 10'000, 10'000, -1));
        fs::copy_file(segment, bench.project_.root() / rows.back().file_path);
    }
    const auto clip = bench.project_.add_clip(0, 60'000, "Copy 60 s");
    const fs::path manifest = bench.scratch_.path() / "plain.txt";
    std::ofstream(manifest) << *tarvo::write_concat_list(bench.project_.root(), rows);
    const fs::path plain_out = bench.scratch_.path() / "plain.mp4";
    auto plain = [&] {
        const auto began = Clock::now();
        run_checked("ffmpeg", {"-hide_banner", "-y", "-f", "concat", "-safe", "0", "-i", manifest.string(), "-t",
                               "60.000", "-map", "0:v:0?", "-map", "0:a:0?", "-c", "copy", "-movflags", "+faststart",
                               "-nostats", plain_out.string()});
        return std::chrono::duration<double>(Clock::now() - began).count();
    };

    // The FFprobe check every export ends with, alone, for the breakdown.
    auto validation = [&] {
        const auto began = Clock::now();
        run_checked("ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of",
                                "default=noprint_wrappers=1:nokey=1", plain_out.string()});
        return std::chrono::duration<double>(Clock::now() - began).count();
    };

    plain();  // bring the segments into the page cache
    std::vector<double> ours, theirs, probes;
    for (int round = 0; round < 5; ++round) {
        theirs.push_back(plain());
        probes.push_back(validation());
        ours.push_back(bench.export_seconds(clip.id));
        // The plain command overwrites one file; the exports must not pile up 225 MB files
        // either, or the disk's write-back weighs on them alone.
        for (const auto& entry : fs::directory_iterator(bench.project_.root() / "exports")) fs::remove(entry.path());
    }
    const double a = median(ours), b = median(theirs), v = median(probes);
    std::printf("copy 60 s, export        %.3f s (median of 5)\n", a);
    std::printf("copy 60 s, plain ffmpeg  %.3f s (median of 5)\n", b);
    std::printf("  of the export: FFprobe validation alone %.3f s\n", v);
    std::printf("ratio export / plain     %.2f (goal <= 1.10: %s)\n", a / b, a / b <= 1.1 ? "met" : "NOT met");
    std::printf("  without the validation %.2f\n", (a - v) / b);
}

}  // namespace

int main() {
    try {
        depth_ratio();
        copy_ratio();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "export bench failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
