// The full recording by stream copy, from queueing to "master-completed", against the plain
// `ffmpeg -f concat -safe 0 -i list -c copy -movflags +faststart` join of the same segments,
// which the full recording must be (its index at the front, so that it plays while it loads).
// Goal: the project's first full recording, the one made when a recording ends, at most 1.2
// times the join with faststart in every layout.
//
// How FFmpeg's heap behaves over a long concat list depends on exact allocation sizes, so on
// the length of the project's folder path and on the media: one layout can hide a slowdown
// that another shows. So the ratio is measured in projects whose folder paths differ only in
// length, for two kinds of segments cut by the recorder's own segmenter command (2 s each):
// 640x360 at 30 fps (x264 without B-frames) and 1280x720 at 60 fps with B-frames (like a live
// stream), seven folder lengths each, 1,000 segments in every layout: the build has steps of
// its own that do not grow with the segments (two FFprobe validations among them), so fewer
// segments would weigh those more and make the ratio a different one. Every build in the
// goal's ratio finds no file at its final name, like the first build of a project (the earlier
// round's file is removed before it; the earlier builds' rows stay). The first layout of each
// kind is also timed against the plain copy without faststart and with the build's validation
// step alone, and a build that replaces an earlier full recording is timed against the join
// with faststart followed by writing its file out to disk: the earlier file may only go once
// the new one is on disk (the file system writes a file's data out before it commits a rename
// over another file, and the completed row's commit waits for that), which the plain join never
// waits for. It has no goal of its own. Ten rounds in every layout, taken in turn across the
// layouts of a kind: one slow stretch of the machine must not decide a layout's figure. On a
// virtual machine whose CPU speed changes within seconds, FFmpeg's own CPU time for the same
// join differs from one run to the next, so a single round's ratio is noisy, and the worst of
// 14 layouts' medians picks the highest of that noise: the more rounds a median has, the less
// of it gets through. An even number, so that the build goes first in as many rounds as the join.
//
// Each build runs right beside its join, which goes first in every other round, and a layout's
// ratio is the median of its rounds' ratios of the two: a virtual machine's speed drifts by a
// quarter within a minute, and a ratio of medians taken over minutes would measure the drift.
// Each timed run writes a new file and starts once the disk has written out what earlier runs
// left: the outputs are hundreds of MB, and what one run leaves to be written would otherwise
// be written during the next one's time, or inside its database commits. Median times are
// printed, with the page faults of each one's processes (which load does not change), then the
// worst and the median ratio over all layouts. The build's time is also split into its phases
// by when its events came (queueing, up to FFmpeg, FFmpeg, after FFmpeg), and the first layout
// of each kind times the check of the output and the reading of its fingerprint alone.
#include "database/segments.hpp"
#include "lib/app_handle.hpp"
#include "lib/events.hpp"
#include "master/master_jobs.hpp"
#include "master/master_probe.hpp"
#include "master/queue_master_export.hpp"
#include "project/own_files.hpp"
#include "runtime/runtime.hpp"
#include "support/recorded_segments.hpp"
#include "support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kSegments = 1000;
constexpr int kRounds = 10;
constexpr double kGoalRatio = 1.2;
// Lengths of the folder each layout's project sits in (its name), in characters.
constexpr int kFolderLengths[] = {1, 6, 13, 21, 30, 40, 52};

// A shorter run, from the environment: TARVO_MASTER_BENCH_ROUNDS rounds (at most the default);
// TARVO_MASTER_BENCH_KINDS, kinds whose names hold one of the comma-separated words ("640x360",
// "1280x720"); TARVO_MASTER_BENCH_FOLDERS, the comma-separated folder lengths to try, or
// TARVO_MASTER_BENCH_LAYOUTS, the first that many of them; TARVO_MASTER_BENCH_EXTRAS=0 leaves out
// the first layout's timings that have no goal. The goal's figure is the full run's.
int from_environment(const char* name, int fallback) {
    const char* text = std::getenv(name);
    const int value = text ? std::atoi(text) : 0;
    return value > 0 ? std::min(value, fallback) : fallback;
}

std::vector<std::string> words_from_environment(const char* name) {
    std::vector<std::string> words;
    const char* text = std::getenv(name);
    if (!text) return words;
    std::string word;
    for (const char* c = text;; ++c) {
        if (*c == ',' || *c == '\0') {
            if (!word.empty()) words.push_back(std::exchange(word, {}));
            if (*c == '\0') break;
        } else if (*c != ' ') {
            word.push_back(*c);
        }
    }
    return words;
}

bool kind_chosen(const std::string& kind_name) {
    const std::vector<std::string> words = words_from_environment("TARVO_MASTER_BENCH_KINDS");
    return words.empty() || std::any_of(words.begin(), words.end(),
                                        [&](const std::string& w) { return kind_name.find(w) != std::string::npos; });
}

std::vector<int> chosen_folder_lengths() {
    std::vector<int> lengths;
    for (const std::string& word : words_from_environment("TARVO_MASTER_BENCH_FOLDERS")) {
        const int length = std::atoi(word.c_str());
        if (std::find(std::begin(kFolderLengths), std::end(kFolderLengths), length) == std::end(kFolderLengths)) {
            throw std::invalid_argument(fmt::format("TARVO_MASTER_BENCH_FOLDERS: {} is none of {}", word,
                                                    fmt::join(kFolderLengths, ",")));
        }
        lengths.push_back(length);
    }
    if (!lengths.empty()) return lengths;
    const int count = from_environment("TARVO_MASTER_BENCH_LAYOUTS", static_cast<int>(std::size(kFolderLengths)));
    return {std::begin(kFolderLengths), std::begin(kFolderLengths) + count};
}

bool extras_chosen() {
    const char* text = std::getenv("TARVO_MASTER_BENCH_EXTRAS");
    return !text || std::string_view(text) != "0";
}

// The machine's load, printed beside the figures it explains.
std::string load_average() {
    double load[3] = {};
    if (::getloadavg(load, 3) != 3) return "unknown";
    return fmt::format("{:.2f} {:.2f} {:.2f}", load[0], load[1], load[2]);
}

// When a build's events came: they split its time into phases without timing inside it.
struct BuildMarks {
    Clock::time_point queued, ffmpeg_started, ffmpeg_ended, ended;
};

// Waits for the final event of a build, noting when its phases' events came: "queued" once
// the sources are listed and checked and its rows written, the first "finalizing" once its
// manifest is written and FFmpeg starts, the last one with FFmpeg's last progress line.
class FinalEvent final : public tarvo::EventSink {
public:
    void emit(std::string name, std::string payload) override {
        const auto now = Clock::now();
        std::lock_guard lock(mutex_);
        if (name == "master-progress") {
            const auto progress = nlohmann::json::parse(payload, nullptr, false);
            const std::string status = progress.is_object() ? progress.value("status", "") : "";
            if (status == "queued") marks_.queued = now;
            if (status == "finalizing") {
                if (marks_.ffmpeg_started == Clock::time_point{}) marks_.ffmpeg_started = now;
                marks_.ffmpeg_ended = now;
            }
        }
        if (name != "master-completed" && name != "master-failed") return;
        marks_.ended = now;
        last_ = std::move(name);
        changed_.notify_all();
    }
    std::string wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !last_.empty(); });
        return std::exchange(last_, {});
    }
    // The marks of the build that ended last, cleared for the next one.
    BuildMarks take_marks() {
        std::lock_guard lock(mutex_);
        return std::exchange(marks_, {});
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string last_;
    BuildMarks marks_;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t half = values.size() / 2;
    return values.size() % 2 ? values[half] : (values[half - 1] + values[half]) / 2;
}

// Minor page faults of this process's waited-for children so far.
double child_page_faults() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return static_cast<double>(usage.ru_minflt);
}

// Seconds and child page faults of one run of `run`, started once everything written before
// it is on disk.
struct Cost {
    double seconds = 0;
    double page_faults = 0;
};
template <typename Run>
Cost cost_of(Run&& run) {
    ::sync();
    const double faults = child_page_faults();
    const auto start = Clock::now();
    run();
    return {std::chrono::duration<double>(Clock::now() - start).count(), child_page_faults() - faults};
}

struct Costs {
    std::vector<double> seconds, page_faults;
    void add(Cost cost) {
        seconds.push_back(cost.seconds);
        page_faults.push_back(cost.page_faults);
    }
    double s() const { return median(seconds); }
    double faults() const { return median(page_faults); }
};

// A build's time by phase, from its events: queueing (listing and checking the sources, the
// build's rows), up to FFmpeg (the manifest, the route's row), FFmpeg with its progress rows,
// and after it (the check of the output, its fingerprint, placing it with its row, the check
// at its final name, the completed row and the disk writes their commits wait for).
struct Phases {
    std::vector<double> queueing, to_ffmpeg, ffmpeg, after;
    void add(Clock::time_point start, const BuildMarks& m) {
        auto s = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); };
        queueing.push_back(s(start, m.queued));
        to_ffmpeg.push_back(s(m.queued, m.ffmpeg_started));
        ffmpeg.push_back(s(m.ffmpeg_started, m.ffmpeg_ended));
        after.push_back(s(m.ffmpeg_ended, m.ended));
    }
};

struct MediaKind {
    std::string name;
    std::string video;  // lavfi source
    std::vector<std::string> encoder;
};

const MediaKind kKinds[] = {
    {"640x360 30 fps", "testsrc2=size=640x360:rate=30",
     {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "60", "-keyint_min", "60", "-sc_threshold",
      "0", "-c:a", "aac", "-b:a", "64k"}},
    {"1280x720 60 fps B-frames", "testsrc2=size=1280x720:rate=60",
     {"-c:v", "libx264", "-preset", "veryfast", "-bf", "3", "-g", "120", "-keyint_min", "120", "-sc_threshold", "0",
      "-b:v", "3000k", "-c:a", "aac", "-b:a", "160k"}},
};

// A 12 s H.264/AAC source whose audio ends a little before its video. A looped input moves
// on by its longest stream: with the audio longer, every loop would leave a gap in the video
// that the playlist counts and a join does not, and the segments would add up to more than
// any file that holds them all.
fs::path loopable_source(const fs::path& dir, const MediaKind& kind) {
    const fs::path source = dir / "source.ts";
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                                     "-i", kind.video, "-f", "lavfi", "-i",
                                     "sine=frequency=440:sample_rate=48000:duration=11.9", "-t", "12", "-pix_fmt",
                                     "yuv420p"};
    args.insert(args.end(), kind.encoder.begin(), kind.encoder.end());
    args.insert(args.end(), {"-f", "mpegts", source.string()});
    tarvo::testing::run_program(args);
    return source;
}

// `count` segments of 2 s: the recorder's segmenter command with "-hls_time 2", its input the
// source above looped.
void record_segments(const tarvo::testing::RecordedProject& project, const fs::path& source, int count) {
    std::vector<std::string> args = tarvo::hls_segmenter_arguments(project.recording_dir(), 0);
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "pipe:0") args[i] = source.string();
        if (args[i] == "-hls_time") args[i + 1] = "2";
    }
    const auto input = std::find(args.begin(), args.end(), "-i");
    args.insert(input, {"-stream_loop", "-1", "-t", std::to_string(2 * count)});
    args.insert(args.begin(), {"ffmpeg", "-nostdin"});
    tarvo::testing::run_program(args);
    project.index_playlist();
}

// The first `count` segments of `from` in a new project at `root`: the files linked, the
// playlist cut after them.
tarvo::testing::RecordedProject linked_project(const tarvo::testing::RecordedProject& from, const fs::path& root,
                                               int count) {
    auto project = tarvo::testing::make_recorded_project(root);
    std::ifstream in(from.recording_dir() / "live.m3u8");
    std::ofstream out(project.recording_dir() / "live.m3u8");
    int listed = 0;
    for (std::string line; listed < count && std::getline(in, line);) {
        out << line << '\n';
        if (line.empty() || line[0] == '#') continue;
        fs::create_hard_link(from.recording_dir() / line, project.recording_dir() / line);
        ++listed;
    }
    out << "#EXT-X-ENDLIST\n";
    out.close();
    project.index_playlist();
    return project;
}

struct LayoutResult {
    std::string kind;
    std::size_t path_length = 0;
    double ratio = 0;
};

// One layout's project and its timed runs.
class LayoutRun {
public:
    LayoutRun(tarvo::testing::RecordedProject project, fs::path scratch)
        : project_(std::move(project)), scratch_(std::move(scratch)) {
        segments_ = *tarvo::list_segments(project_.project.database_path);
        std::ofstream list(scratch_ / "plain.ffconcat");
        list << "ffconcat version 1.0\n";
        for (const auto& segment : segments_) {
            list << "file '" << (project_.project.root_dir / segment.file_path).string() << "'\n";
            durations_.push_back(segment.duration_ms);
        }
    }

    // How far the plain join goes: a copy, a copy with faststart, or that file then written out
    // to disk, which a build that replaces an earlier full recording must do before the earlier
    // one goes.
    enum class Join { Copy, Faststart, FaststartOnDisk };

    // Every timed join writes a new file, as the build does: overwriting the last one would
    // free its blocks and (ext4 writes out a file truncated over its old data when it is
    // closed) start writing it out inside the timed span.
    Cost plain_join(Join join) const {
        const fs::path output = scratch_ / "plain.mp4";
        fs::remove(output);
        std::vector<std::string> args = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f",
                                         "concat", "-safe", "0", "-i", (scratch_ / "plain.ffconcat").string(), "-c",
                                         "copy"};
        if (join != Join::Copy) args.insert(args.end(), {"-movflags", "+faststart"});
        args.push_back(output.string());
        return cost_of([&] {
            tarvo::testing::run_program(args);
            if (join != Join::FaststartOnDisk) return;
            const int fd = ::open(output.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::fdatasync(fd) != 0) throw std::runtime_error("cannot write out " + output.string());
            ::close(fd);
        });
    }

    // The first build of the project, as at the end of a recording, or one that replaces the
    // full recording an earlier build made.
    enum class Build { First, Replacing };

    // The build from queueing to its final event; an error text when it did not complete by copy.
    std::optional<std::string> full_recording(Cost& cost, Build build, Phases* phases = nullptr) {
        if (build == Build::First) fs::remove(final_file());
        std::string outcome;
        (void)events_->take_marks();
        Clock::time_point start;
        cost = cost_of([&] {
            start = Clock::now();
            auto queued =
                tarvo::block_on(runtime_.new_strand(), tarvo::queue_master_export(app_, project_.project, jobs_));
            outcome = queued.ok() ? events_->wait() : queued.error().display();
        });
        const BuildMarks marks = events_->take_marks();
        if (phases && outcome == "master-completed") phases->add(start, marks);
        const auto row = tarvo::load_recording_master(project_.project.database_path);
        if (outcome != "master-completed" || !row.ok() || !*row || (*row)->encoding_path != "stream_copy") {
            return "the full recording did not complete by copy: " + outcome;
        }
        // A first build that found a file in its way would have taken another name.
        if ((*row)->output_path != final_file().string()) return "the full recording took another name";
        return std::nullopt;
    }

    // The build's validation step alone, on the file it made.
    std::optional<std::string> validation(Cost& cost) {
        tarvo::Status valid = tarvo::ok_status();
        cost = cost_of([&] {
            valid = tarvo::block_on(runtime_.new_strand(),
                                    tarvo::validate_master_file(final_file(), *tools_, tarvo::coverage_of(durations_)));
        });
        if (!valid.ok()) return valid.error().display();
        return std::nullopt;
    }

    // Reading the fingerprint of the file the build made, alone.
    Cost fingerprint() const {
        return cost_of([&] { (void)tarvo::written_file_identity(final_file()); });
    }

    // What the round wrote, so that the layouts waiting for their next round do not hold a
    // disk's worth of copies between them.
    void remove_outputs() const {
        fs::remove(final_file());
        fs::remove(scratch_ / "plain.mp4");
    }

    std::size_t segment_count() const { return segments_.size(); }
    std::size_t path_length() const { return project_.project.root_dir.string().size(); }
    double seconds_of_media() const {
        return static_cast<double>(tarvo::coverage_of(durations_).duration_ms) / 1000.0;
    }

    ~LayoutRun() { runtime_.shutdown(); }

private:
    fs::path final_file() const { return project_.project.root_dir / "exports" / "Show \u2014 Full Recording.mp4"; }

    tarvo::testing::RecordedProject project_;
    fs::path scratch_;
    std::vector<tarvo::Segment> segments_;
    std::vector<std::int64_t> durations_;
    tarvo::Runtime runtime_{4, 4};
    std::shared_ptr<FinalEvent> events_ = std::make_shared<FinalEvent>();
    tarvo::AppHandle app_{nullptr, events_, &runtime_};
    std::shared_ptr<const tarvo::ToolPaths> tools_ = std::make_shared<const tarvo::ToolPaths>();
    tarvo::MasterJobMap jobs_ =
        tarvo::new_master_job_map(runtime_.executor(), tools_, std::make_shared<tarvo::ExitGate>());
};

std::string thousands(double faults) { return fmt::format("{:.1f}k", faults / 1000.0); }

// One layout's runs and what they measured.
struct Layout {
    bool main = false;
    std::unique_ptr<LayoutRun> run;
    Costs plain, faststart, on_disk, ours, validation, fingerprint, replacing;
    Phases phases;
    // Each round's build over the join that ran right next to it: the machine's speed drifts
    // over tens of seconds, which a ratio of two medians would take in.
    std::vector<double> round_ratios, replacing_ratios;
};

// A build of the given kind whose cost goes into `costs`; the reason when it did not complete by copy.
std::optional<std::string> timed_build(LayoutRun& run, LayoutRun::Build which, Costs& costs,
                                       Phases* phases = nullptr) {
    Cost cost;
    if (auto failed = run.full_recording(cost, which, phases)) return failed;
    costs.add(cost);
    return std::nullopt;
}

// A build and its join side by side, in the given order; `between` runs after the first of
// them, outside the timed spans.
template <typename Build, typename Join, typename Between>
std::optional<std::string> side_by_side(bool build_first, Build&& build, Join&& join, Between&& between) {
    std::optional<std::string> failed;
    if (build_first && (failed = build())) return failed;
    if (!build_first) join();
    between();
    if (build_first) join();
    else failed = build();
    return failed;
}

// One round of a layout: the build beside the join with faststart, and in the first layout of
// each kind also the validation step alone on the file just built, a build that replaces that
// file (the other order than the pair before) and the plain copy.
std::optional<std::string> run_round(Layout& layout, int round) {
    LayoutRun& run = *layout.run;
    const bool build_first = round % 2 == 1;
    // The first run's file is removed before the second run's wait for the disk, unless the
    // first layout's further timings need the build's: removed, its data is never written out,
    // and that wait takes no time; the second run starts on an idle disk either way.
    const bool build_file_needed = layout.main && build_first;
    std::optional<std::string> failed = side_by_side(
        build_first, [&] { return timed_build(run, LayoutRun::Build::First, layout.ours, &layout.phases); },
        [&] { layout.faststart.add(run.plain_join(LayoutRun::Join::Faststart)); },
        [&] { if (!build_file_needed) run.remove_outputs(); });
    if (failed) return failed;
    layout.round_ratios.push_back(layout.ours.seconds.back() / layout.faststart.seconds.back());
    if (!layout.main) return std::nullopt;
    Cost cost;
    if ((failed = run.validation(cost))) return failed;
    layout.validation.add(cost);
    layout.fingerprint.add(run.fingerprint());
    failed = side_by_side(
        !build_first, [&] { return timed_build(run, LayoutRun::Build::Replacing, layout.replacing); },
        [&] { layout.on_disk.add(run.plain_join(LayoutRun::Join::FaststartOnDisk)); }, [] {});
    if (failed) return failed;
    layout.replacing_ratios.push_back(layout.replacing.seconds.back() / layout.on_disk.seconds.back());
    layout.plain.add(run.plain_join(LayoutRun::Join::Copy));
    return std::nullopt;
}

void print_layout(const Layout& layout, const std::string& kind, double ratio) {
    const LayoutRun& run = *layout.run;
    if (layout.main) {
        fmt::print("full recording of {} segments ({:.0f} s, {}): plain concat copy {:.2f} s, with faststart {:.2f} s, "
                   "full recording {:.2f} s (to the plain copy {:.2f} by medians; to the copy with faststart {:.2f} "
                   "(rounds {:.2f}), goal <= {:.1f}: {}); validation step {:.2f} s; page faults: plain {}, faststart "
                   "{}, full recording {} (validation {})\n",
                   run.segment_count(), run.seconds_of_media(), kind, layout.plain.s(), layout.faststart.s(),
                   layout.ours.s(), layout.ours.s() / layout.plain.s(), ratio, fmt::join(layout.round_ratios, " "),
                   kGoalRatio, ratio <= kGoalRatio ? "met" : "missed", layout.validation.s(),
                   thousands(layout.plain.faults()), thousands(layout.faststart.faults()),
                   thousands(layout.ours.faults()), thousands(layout.validation.faults()));
        const Phases& p = layout.phases;
        fmt::print("  the build's phases (medians): queueing (listing and checking the sources, its rows) {:.3f} s, "
                   "up to FFmpeg (manifest, route row) {:.3f} s, FFmpeg {:.3f} s, after FFmpeg {:.3f} s (the check "
                   "of the output alone {:.3f} s, its fingerprint alone {:.4f} s); FFmpeg to the faststart join "
                   "{:.2f}\n",
                   median(p.queueing), median(p.to_ffmpeg), median(p.ffmpeg), median(p.after), layout.validation.s(),
                   layout.fingerprint.s(), median(p.ffmpeg) / layout.faststart.s());
        fmt::print("  replacing an earlier full recording {:.2f} s: {:.2f} to the join with faststart written out to "
                   "disk ({:.2f} s), {:.2f} to the join with faststart by medians (no goal of its own)\n",
                   layout.replacing.s(), median(layout.replacing_ratios), layout.on_disk.s(),
                   layout.replacing.s() / layout.faststart.s());
    } else {
        const Phases& p = layout.phases;
        fmt::print("  {}, {} segments, project folder path of {} characters: faststart join {:.2f} s, full recording "
                   "{:.2f} s, ratio {:.2f} (rounds {:.2f}); page faults {} / {}; phases {:.3f} / {:.3f} / {:.3f} / "
                   "{:.3f} s\n",
                   kind, run.segment_count(), run.path_length(), layout.faststart.s(), layout.ours.s(), ratio,
                   fmt::join(layout.round_ratios, " "), thousands(layout.faststart.faults()),
                   thousands(layout.ours.faults()), median(p.queueing), median(p.to_ffmpeg), median(p.ffmpeg),
                   median(p.after));
    }
}

void full_recording_against_plain_concat(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<LayoutResult> results;
        const std::vector<int> folder_lengths = chosen_folder_lengths();
        const auto began = Clock::now();
        for (const MediaKind& kind : kKinds) {
            if (!kind_chosen(kind.name)) continue;
            fmt::print("{}: load average at the start {}\n", kind.name, load_average());
            std::fflush(stdout);
            tarvo::testing::TempDir dir("tarvo-master-bench");
            const auto recorded = tarvo::testing::make_recorded_project(dir.path() / "Show");
            record_segments(recorded, loopable_source(dir.path(), kind), kSegments);

            std::vector<Layout> layouts;
            for (const int folder_length : folder_lengths) {
                const fs::path scratch = dir.path() / fmt::format("scratch-{}", folder_length);
                fs::create_directories(scratch);
                Layout& layout = layouts.emplace_back();
                layout.main = folder_length == kFolderLengths[0] && extras_chosen();
                layout.run = std::make_unique<LayoutRun>(
                    linked_project(recorded, dir.path() / std::string(folder_length, 'f') / "Show", kSegments),
                    scratch);
            }
            // The rounds go in turn across the layouts, so that a slow stretch of the machine
            // lasting minutes falls on a round or two of every layout rather than on every
            // round of one; each pass starts one layout further on, so that no layout always
            // follows the first layout's heavier round.
            const int rounds = from_environment("TARVO_MASTER_BENCH_ROUNDS", kRounds);
            for (int round = 0; round < rounds; ++round) {
                for (std::size_t i = 0; i < layouts.size(); ++i) {
                    Layout& layout = layouts[(i + static_cast<std::size_t>(round)) % layouts.size()];
                    if (auto failed = run_round(layout, round)) {
                        const std::string where = fmt::format("{}, project folder path of {} characters, round {}: {}",
                                                              kind.name, layout.run->path_length(), round + 1, *failed);
                        state.SkipWithError(where.c_str());
                        return;
                    }
                    layout.run->remove_outputs();
                }
            }
            fmt::print("{}: load average at the end {}\n", kind.name, load_average());
            for (const Layout& layout : layouts) {
                const double ratio = median(layout.round_ratios);
                results.push_back({kind.name, layout.run->path_length(), ratio});
                print_layout(layout, kind.name, ratio);
            }
        }

        if (results.empty()) {
            state.SkipWithError("TARVO_MASTER_BENCH_KINDS chose no kind of media");
            return;
        }
        fmt::print("{} layouts in {:.1f} min\n", results.size(),
                   std::chrono::duration<double>(Clock::now() - began).count() / 60.0);
        std::vector<double> ratios;
        for (const auto& r : results) ratios.push_back(r.ratio);
        const auto worst = *std::max_element(results.begin(), results.end(),
                                              [](const auto& a, const auto& b) { return a.ratio < b.ratio; });
        state.counters["goal_ratio"] = worst.ratio / kGoalRatio;
        fmt::print("full recording to the faststart join over {} layouts ({} kinds of media, {} folder path lengths): "
                   "worst {:.2f} ({}, path of {} characters), median {:.2f} (goal: worst <= {:.1f}: {})\n",
                   results.size(), results.size() / folder_lengths.size(), folder_lengths.size(), worst.ratio, worst.kind, worst.path_length,
                   median(ratios), kGoalRatio, worst.ratio <= kGoalRatio ? "met" : "missed");
    }
}

}  // namespace

BENCHMARK(full_recording_against_plain_concat)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_MAIN();
