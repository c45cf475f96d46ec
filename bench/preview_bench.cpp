// Full-recording throughput of the preview server against nginx serving the same 1 GiB file
// from 127.0.0.1: a whole-file GET and 1 MiB range reads, one keep-alive connection each, the
// same client for both. Prints each figure and the ratio preview/nginx (goal: at least 0.8).
#include "runtime/runtime.hpp"
#include "preview/preview_server.hpp"
#include "preview/support/raw_http.hpp"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <thread>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using tarvo::testing::RawHttpConnection;

constexpr std::uint64_t kFileSize = 1ull << 30;
constexpr std::uint64_t kRangeSize = 1ull << 20;

const fs::path kWorkDir = fs::path(TARVO_BINARY_DIR) / "bench-preview";

// The benchmark file lives in the build tree (never in the repository) and is reused by later runs.
fs::path ensure_media_file() {
    const fs::path media = kWorkDir / "media" / "master.mp4";
    std::error_code ec;
    if (fs::file_size(media, ec) == kFileSize) return media;
    fs::create_directories(media.parent_path());
    std::ofstream out(media, std::ios::binary | std::ios::trunc);
    std::vector<char> block(1 << 20);
    std::mt19937_64 random(42);
    for (auto& b : block) b = static_cast<char>(random());
    for (std::uint64_t written = 0; written < kFileSize; written += block.size()) {
        block[written / block.size() % block.size()] ^= 1;  // no two blocks alike
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    return media;
}

std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

bool accepts_connections(std::uint16_t port) {
    try {
        RawHttpConnection probe(port);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// nginx in the foreground, one worker, sendfile on: its usual static-file set-up.
class Nginx {
public:
    Nginx(const fs::path& root, std::uint16_t port) {
        const fs::path dir = kWorkDir / "nginx";
        fs::create_directories(dir / "temp");
        const fs::path conf = dir / "nginx.conf";
        std::ofstream(conf) << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                            << "error_log " << (dir / "error.log").string() << " error;\n"
                            << "pid " << (dir / "nginx.pid").string() << ";\n"
                            << "events { worker_connections 64; }\n"
                            << "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n"
                            << "  keepalive_requests 1000000;\n  types { video/mp4 mp4; }\n"
                            << "  client_body_temp_path " << (dir / "temp").string() << ";\n"
                            << "  proxy_temp_path " << (dir / "temp").string() << ";\n"
                            << "  fastcgi_temp_path " << (dir / "temp").string() << ";\n"
                            << "  uwsgi_temp_path " << (dir / "temp").string() << ";\n"
                            << "  scgi_temp_path " << (dir / "temp").string() << ";\n"
                            << "  server {\n    listen 127.0.0.1:" << port << ";\n"
                            << "    root " << root.string() << ";\n  }\n}\n";
        const std::string prefix = dir.string() + "/";
        const std::string conf_text = conf.string();
        const char* argv[] = {"nginx", "-e", "stderr", "-p", prefix.c_str(), "-c", conf_text.c_str(), nullptr};
        if (::posix_spawn(&pid_, "/usr/sbin/nginx", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
            pid_ = -1;
            return;
        }
        for (int i = 0; i < 500 && !accepts_connections(port); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~Nginx() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool running() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

struct Target {
    std::uint16_t port;
    std::string path;  // request path of the file
};

std::string request_for(const Target& target, std::optional<std::uint64_t> range_start) {
    std::string request = "GET " + target.path + " HTTP/1.1\r\nhost: 127.0.0.1\r\n";
    if (range_start) {
        request += "range: bytes=" + std::to_string(*range_start) + "-" + std::to_string(*range_start + kRangeSize - 1) + "\r\n";
    }
    return request + "\r\n";
}

void fetch(RawHttpConnection& connection, const Target& target, std::optional<std::uint64_t> range_start,
           std::uint64_t expected, benchmark::State& state) {
    connection.send(request_for(target, range_start));
    const auto response = connection.read_response(false, /*keep_body=*/false);
    if (!response || response->body_size != expected) state.SkipWithError("short or missing response");
}

void whole_file(benchmark::State& state, Target target) {
    RawHttpConnection connection(target.port);
    for (auto _ : state) fetch(connection, target, std::nullopt, kFileSize, state);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void range_reads(benchmark::State& state, Target target) {
    RawHttpConnection connection(target.port);
    std::mt19937_64 random(7);
    std::uniform_int_distribution<std::uint64_t> offset(0, kFileSize - kRangeSize);
    for (auto _ : state) fetch(connection, target, offset(random), kRangeSize, state);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRangeSize));
}

// Keeps the console output and remembers each benchmark's throughput for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.error_occurred) continue;
            auto it = run.counters.find("bytes_per_second");
            if (it != run.counters.end()) throughput[run.benchmark_name()] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    // The median throughput of the benchmark whose name begins with `prefix`.
    std::optional<double> median(const std::string& prefix) const {
        for (const auto& [name, value] : throughput) {
            if (name.starts_with(prefix) && name.ends_with("_median")) return value;
        }
        return std::nullopt;
    }

    std::map<std::string, double> throughput;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const fs::path media = ensure_media_file();

    const std::uint16_t nginx_port = free_port();
    Nginx nginx(media.parent_path(), nginx_port);
    if (!nginx.running() || !accepts_connections(nginx_port)) {
        std::fprintf(stderr, "nginx did not start (is nginx-light installed?)\n");
        return 1;
    }

    tarvo::Runtime runtime;
    auto server = tarvo::block_on(runtime.executor(), tarvo::start_preview_server(runtime));
    if (!server.ok()) {
        std::fprintf(stderr, "preview server did not start: %s\n", server.error().display().c_str());
        return 1;
    }
    auto address = tarvo::block_on(runtime.executor(), tarvo::register_master_preview(*server, media));
    if (!address.ok()) {
        std::fprintf(stderr, "could not register the file: %s\n", address.error().display().c_str());
        return 1;
    }

    const Target ours{tarvo::testing::port_of(server->base_url), address->substr(server->base_url.size())};
    const Target theirs{nginx_port, "/master.mp4"};

    // Bring the file into the page cache so that both servers read from memory.
    {
        RawHttpConnection warm(theirs.port);
        warm.send(request_for(theirs, std::nullopt));
        warm.read_response(false, false);
    }

    for (const auto& [name, target] : {std::pair{"nginx", theirs}, std::pair{"preview", ours}}) {
        benchmark::RegisterBenchmark((std::string("whole_file_1GiB/") + name).c_str(), whole_file, target)
            ->Iterations(6)
            ->Repetitions(3)
            ->ReportAggregatesOnly(true)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("range_1MiB/") + name).c_str(), range_reads, target)
            ->MinTime(1.0)
            ->Repetitions(3)
            ->ReportAggregatesOnly(true)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\n");
    for (const char* kind : {"whole_file_1GiB", "range_1MiB"}) {
        const auto mine = reporter.median(std::string(kind) + "/preview/");
        const auto reference = reporter.median(std::string(kind) + "/nginx/");
        if (!mine || !reference) continue;
        const double ratio = *mine / *reference;
        std::printf("%-16s preview %7.0f MiB/s  nginx %7.0f MiB/s  ratio %.2f (goal >= 0.80: %s)\n", kind,
                    *mine / (1 << 20), *reference / (1 << 20), ratio, ratio >= 0.8 ? "met" : "NOT met");
    }
    return 0;
}
