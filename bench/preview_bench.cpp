// Full-recording throughput of the preview server against nginx serving the same 1 GiB file
// from 127.0.0.1: a whole-file GET and 1 MiB range reads at random offsets, one keep-alive
// connection each, the same client for both. The two servers are measured in turns, round after
// round, and each one's median kept. Prints each figure, the ratio preview/nginx (goals: at
// least 1.0 for the whole file, at least 0.8 for 1 MiB ranges) and the context switches each
// server makes per range request.
#include "runtime/heap.hpp"
#include "runtime/runtime.hpp"
#include "preview/preview_server.hpp"
#include "preview/support/raw_http.hpp"
#include "support/alternating.hpp"

#include <fmt/format.h>
#include <sys/syscall.h>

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
    // A missing or unreadable file makes file_size report (uintmax_t)-1, so any file that is not
    // exactly 1 GiB is rewritten from scratch.
    if (fs::file_size(media, ec) == kFileSize) return media;
    fs::create_directories(media.parent_path());
    std::ofstream out(media, std::ios::binary | std::ios::trunc);
    std::vector<char> block(1 << 20);
    std::mt19937_64 random(42);
    for (auto& b : block) b = static_cast<char>(random());
    for (std::uint64_t written = 0; written < kFileSize; written += block.size()) {
        // Block n flips byte n before it is written, and earlier flips stay, so block 0 changes
        // byte 0, block 1 changes bytes 0 and 1, and so on: each of the 1024 blocks differs from
        // every block before it.
        block[written / block.size() % block.size()] ^= 1;  // no two blocks alike
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    return media;
}

// Binding to port 0 lets the kernel pick an unused loopback port, which is read back with
// getsockname; the socket is then closed so nginx can bind that port.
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

// The probe opens a connection and drops it at once, so a constructor that throws is read as
// "nothing listening yet".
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
        // The root is the media folder, so "/master.mp4" maps to the benchmark file. Every temp
        // path points under the work folder, and keepalive_requests is high enough that one
        // connection serves all the requests of every round.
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
        // The "-p" prefix keeps nginx's relative paths inside the work folder, and "-e stderr"
        // sends its start-up errors to stderr instead of a default log path.
        const char* argv[] = {"nginx", "-e", "stderr", "-p", prefix.c_str(), "-c", conf_text.c_str(), nullptr};
        // If the spawn fails, pid_ stays -1, running() reports false and the destructor sends no
        // signal.
        if (::posix_spawn(&pid_, "/usr/sbin/nginx", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
            pid_ = -1;
            return;
        }
        // Waits at most 500 × 10 ms, about 5 s, for the listener; the loop gives up silently, so
        // main checks again.
        for (int i = 0; i < 500 && !accepts_connections(port); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~Nginx() {
        // SIGTERM stops the foreground nginx, and waitpid reaps it before the object goes away.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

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
        // HTTP byte ranges include both ends, so a start of 0 gives "bytes=0-1048575", exactly
        // kRangeSize bytes.
        request += "range: bytes=" + std::to_string(*range_start) + "-" + std::to_string(*range_start + kRangeSize - 1) + "\r\n";
    }
    return request + "\r\n";
}

bool fetch(RawHttpConnection& connection, const Target& target, std::optional<std::uint64_t> range_start,
           std::uint64_t expected) {
    connection.send(request_for(target, range_start));
    const auto response = connection.read_response(false, /*keep_body=*/false);
    // A missing response and a body of the wrong length both count as failure; only the body's
    // size is checked, not its bytes.
    return response && response->body_size == expected;
}

// Context switches so far of every thread of process `pid`, except thread `except`.
long context_switches(pid_t pid, pid_t except = -1) {
    long total = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        // The default except of -1 never matches a thread directory's name, so then every thread
        // is counted.
        if (task.path().filename() == std::to_string(except)) continue;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
                // Voluntary and nonvoluntary switches are added together; stol skips the
                // whitespace after the colon.
                total += std::stol(line.substr(line.find(':') + 1));
            }
        }
    }
    return total;
}

struct Server {
    const char* name;
    Target target;
    pid_t pid;  // whose threads serve (this process for the preview server)
};

struct Figures {
    double whole_mib_s = 0;
    double range_mib_s = 0;
    double switches_per_range = 0;
};

constexpr int kWholeFetches = 1;
constexpr int kRangeFetches = 200;

Figures measure(const Server& server, std::mt19937_64& random, bool& failed) {
    // The client's own thread id is passed to context_switches. For the preview server, server.pid
    // is this process, and without it the client's waits would be counted as the server's.
    const pid_t client = static_cast<pid_t>(::syscall(SYS_gettid));
    Figures figures;
    {
        RawHttpConnection connection(server.target.port);
        const auto start = std::chrono::steady_clock::now();
        // Failures are collected, not returned, so a run with a short response still finishes and
        // main reports it once.
        for (int i = 0; i < kWholeFetches; ++i) failed |= !fetch(connection, server.target, std::nullopt, kFileSize);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // 1 GiB is 1024 MiB, so a whole-file fetch of 0.5 s gives 2048 MiB/s.
        figures.whole_mib_s = kWholeFetches * static_cast<double>(kFileSize) / (1 << 20) / seconds;
    }
    {
        // The highest start is kFileSize - kRangeSize, so the last possible range ends exactly on
        // the file's final byte.
        std::uniform_int_distribution<std::uint64_t> offset(0, kFileSize - kRangeSize);
        RawHttpConnection connection(server.target.port);
        // The count starts after the connection is open, so connection set-up is left out of both
        // the switches and the time.
        const long switches_before = context_switches(server.pid, client);
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kRangeFetches; ++i) failed |= !fetch(connection, server.target, offset(random), kRangeSize);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        figures.range_mib_s = kRangeFetches * static_cast<double>(kRangeSize) / (1 << 20) / seconds;
        // The switch count is the total over all threads except the client, averaged over the 200
        // range requests.
        figures.switches_per_range =
            static_cast<double>(context_switches(server.pid, client) - switches_before) / kRangeFetches;
    }
    return figures;
}

}  // namespace

int main() {
    // As the program does at start-up.
    tarvo::retain_freed_heap();
    const fs::path media = ensure_media_file();

    const std::uint16_t nginx_port = free_port();
    Nginx nginx(media.parent_path(), nginx_port);
    // This is checked again because the wait loop in the constructor can end without a listener.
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

    // The request path is the registered address with the server's base URL removed from its
    // front, so the address must begin with base_url.
    const Server ours{"preview", {tarvo::testing::port_of(server->base_url), address->substr(server->base_url.size())},
                      ::getpid()};
    const Server theirs{"nginx", {nginx_port, "/master.mp4"}, nginx.pid()};

    // Bring the file into the page cache so that both servers read from memory.
    {
        RawHttpConnection warm(theirs.target.port);
        // The outcome of this fetch is ignored; it only reads the whole file once before any
        // timing.
        fetch(warm, theirs.target, std::nullopt, kFileSize);
    }

    constexpr int kRounds = 11;
    std::mt19937_64 random(7);
    bool failed = false;
    std::vector<Figures> nginx_figures, preview_figures;
    // Each round measures nginx first and then the preview server, so slow drifts of the machine
    // fall on both. Both draw offsets from the one generator, so the two servers never get the
    // same offsets in a round.
    for (int round = 0; round < kRounds; ++round) {
        nginx_figures.push_back(measure(theirs, random, failed));
        preview_figures.push_back(measure(ours, random, failed));
    }
    if (failed) {
        std::fprintf(stderr, "a response was short or missing\n");
        return 1;
    }
    // A pointer to a Figures member lets one helper take the median of any of the three figures.
    const auto median_of = [](const std::vector<Figures>& all, double Figures::*figure) {
        std::vector<double> values;
        for (const Figures& f : all) values.push_back(f.*figure);
        return tarvo::bench::median(std::move(values));
    };
    struct Row {
        const char* name;
        double Figures::*figure;
        double goal;
    };
    for (const Row& row : {Row{"whole file, 1 GiB", &Figures::whole_mib_s, 1.0}, Row{"1 MiB ranges", &Figures::range_mib_s, 0.8}}) {
        const double mine = median_of(preview_figures, row.figure);
        const double reference = median_of(nginx_figures, row.figure);
        // A ratio above 1 means the preview server was faster than nginx; it is checked against
        // the row's goal.
        const double ratio = mine / reference;
        fmt::print("{:<18} preview {:6.0f} MiB/s  nginx {:6.0f} MiB/s  ratio {:.2f} (goal >= {:.2f}: {})\n", row.name,
                   mine, reference, ratio, row.goal, tarvo::bench::verdict(ratio >= row.goal));
    }
    fmt::print("context switches per 1 MiB range request: preview {:.1f}, nginx {:.1f} (medians of {} rounds)\n",
               median_of(preview_figures, &Figures::switches_per_range),
               median_of(nginx_figures, &Figures::switches_per_range), kRounds);
    runtime.shutdown();
    return 0;
}
