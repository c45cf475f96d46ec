// open_project and get_project_snapshot through the headless driver, on a project of 10,000
// segments (files on disk), 500 markers, 200 clips and a few gaps: about 14 hours of
// recording. Goal: a snapshot in under 100 ms, round trip through the driver included.
//
// The driver is spoken to over its pipes directly: the snapshot answer is a line of about
// 3 MB, and the test client's full parse of every line would be measured instead of the
// back end. An answer counts once its whole line has arrived and says "ok":true.
#include "e2e/support/headless_driver.hpp"
#include "project/support/project_folder.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace tarvo;

constexpr double kSnapshotGoalMs = 100.0;

// The driver over plain pipes: one call at a time, the answer line kept as text.
class RawDriver {
public:
    explicit RawDriver(const std::string& binary) {
        ::signal(SIGPIPE, SIG_IGN);
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~RawDriver() {
        close(in_);
        int status = 0;
        waitpid(pid_, &status, 0);
        close(out_);
    }

    // Sends one call and returns its answer line.
    std::string call(const std::string& command, const testing::json& args) {
        const std::int64_t id = next_id_++;
        std::string line = testing::json{{"id", id}, {"cmd", command}, {"args", args}}.dump() + "\n";
        if (write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            throw std::runtime_error("driver input closed");
        }
        const std::string prefix = "{\"id\":" + std::to_string(id) + ",";
        for (;;) {
            std::string answer = read_line();
            if (answer.rfind(prefix, 0) == 0) return answer;  // events and other lines are skipped
        }
    }

private:
    std::string read_line() {
        for (;;) {
            std::size_t end = buffer_.find('\n', scanned_);
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                scanned_ = 0;
                return line;
            }
            scanned_ = buffer_.size();
            char chunk[1 << 16];
            ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0) throw std::runtime_error("driver output closed");
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::int64_t next_id_ = 1;
    std::string buffer_;
    std::size_t scanned_ = 0;
};

struct LargeProject {
    testing::ScratchFolder scratch;
    testing::ProjectFolder folder{scratch.path(), "Benchmark Project"};
    std::unique_ptr<RawDriver> driver;

    LargeProject() {
        std::string session = folder.finished_session();
        folder.bulk_segments(session, 0, 10'000, 0, 5000, 2048);
        folder.bulk_markers(500, 97'000);
        folder.bulk_clips(200, 240'000, 30'000);
        for (int i = 1; i <= 5; ++i) folder.add_gap(i * 9'000'000, i * 9'000'000 + 4000);
        driver = std::make_unique<RawDriver>(testing::default_driver_binary(/*asan=*/false));
    }
};

LargeProject& project() {
    static LargeProject instance;
    return instance;
}

bool answered_ok(const std::string& line) { return line.find(",\"ok\":true,") != std::string::npos; }

template <typename Call>
void measure(benchmark::State& state, Call call, double goal_ms) {
    std::vector<double> ms;
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        std::string answer = call();
        auto elapsed = std::chrono::steady_clock::now() - start;
        if (!answered_ok(answer)) {
            state.SkipWithError(answer.substr(0, 300).c_str());
            return;
        }
        bytes = answer.size();
        ms.push_back(std::chrono::duration<double, std::milli>(elapsed).count());
    }
    std::sort(ms.begin(), ms.end());
    const double p50 = ms[ms.size() / 2];
    state.counters["p50_ms"] = p50;
    state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
    state.counters["answer_MB"] = static_cast<double>(bytes) / 1e6;
    if (goal_ms > 0) state.counters["p50_goal_ratio"] = p50 / goal_ms;
}

void BM_OpenProject(benchmark::State& state) {
    LargeProject& p = project();
    const testing::json args = {{"path", p.folder.root().string()}};
    measure(state, [&] { return p.driver->call("open_project", args); }, 0);
}

void BM_GetProjectSnapshot(benchmark::State& state) {
    LargeProject& p = project();
    if (!answered_ok(p.driver->call("open_project", {{"path", p.folder.root().string()}}))) {
        state.SkipWithError("open_project failed");
        return;
    }
    measure(state, [&] { return p.driver->call("get_project_snapshot", testing::json::object()); }, kSnapshotGoalMs);
}

BENCHMARK(BM_OpenProject)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_GetProjectSnapshot)->Unit(benchmark::kMillisecond)->Iterations(50)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
