// The program under a low limit of open descriptors, as a desktop session may start it: the
// limit is raised as far as the session allows, the tools get the one the program was started
// with, and a flood of idle connections to the preview server takes nothing the recording needs.
#include "e2e/support/headless_driver.hpp"
#include "e2e/support/recording_helpers.hpp"
#include "preview/support/raw_http.hpp"
#include "support/fake_streamlink.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <set>

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DriverOptions;
using testing::FakeStreamlink;
using testing::HeadlessDriver;
using testing::json;
using testing::TempDir;

// The "Max open files" line of a process: {soft, hard}.
std::pair<std::string, std::string> open_file_limit(pid_t pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(limits, line);) {
        if (line.rfind("Max open files", 0) != 0) continue;
        std::istringstream fields(line.substr(std::string("Max open files").size()));
        std::string soft, hard;
        fields >> soft >> hard;
        return {soft, hard};
    }
    return {};
}

// Idle connections: opened, never sent a byte, closed when the object goes.
class IdleConnections {
public:
    IdleConnections(std::uint16_t port, std::size_t count) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (std::size_t i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) break;
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                ::close(fd);
                break;
            }
            fds_.push_back(fd);
        }
    }
    ~IdleConnections() {
        for (int fd : fds_) ::close(fd);
    }
    IdleConnections(const IdleConnections&) = delete;
    IdleConnections& operator=(const IdleConnections&) = delete;
    std::size_t size() const { return fds_.size(); }

private:
    std::vector<int> fds_;
};

// This process needs a descriptor per connection of its flood.
void allow_open_files(rlim_t wanted) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur >= wanted) return;
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
}

TEST(DescriptorLimit, TheSoftLimitIsRaisedToTheHardOne) {
    HeadlessDriver driver(DriverOptions{.open_files = std::pair<rlim_t, rlim_t>{256, 512}});
    EXPECT_EQ(driver.call("get_project_snapshot").error, "Project is not open");
    EXPECT_EQ(open_file_limit(driver.pid()), (std::pair<std::string, std::string>{"512", "512"}));
    EXPECT_EQ(driver.finish(), 0);
}

// 1,000 idle connections against a program allowed 256 descriptors, while it records: the
// recording goes on indexing every segment, a player still gets the playlist, and the stop
// works and closes everything.
TEST(DescriptorLimit, AFloodOfIdleConnectionsLeavesTheRecordingItsDescriptors) {
    constexpr std::size_t kFlood = 1000;
    allow_open_files(kFlood + 256);
    FakeStreamlink fake("flood", {{"stream", {{"attempts", {{{"mode", "forever"}}}}}}});
    TempDir storage("flood-storage");
    HeadlessDriver driver(DriverOptions{.open_files = std::pair<rlim_t, rlim_t>{200, 256}});
    EXPECT_EQ(driver.call("get_project_snapshot").error, "Project is not open");
    EXPECT_EQ(open_file_limit(driver.pid()), (std::pair<std::string, std::string>{"256", "256"}));

    auto started = driver.call("start_recording", testing::start_args(storage.path(), "Flood"));
    ASSERT_TRUE(started.ok) << started.error;
    const fs::path folder(fs::path(started.value["project"]["recordingPath"].get<std::string>()).parent_path());
    const std::string preview = started.value["previewUrl"].get<std::string>();
    const std::size_t path_at = preview.find('/', 7);
    const std::uint16_t port = testing::port_of(preview.substr(0, path_at));
    ASSERT_TRUE(driver.wait_for(testing::events_at_least("segment-completed", 1), 40s)) << driver.stderr_text();
    // The tools run with the limit the program was given, not the raised one.
    const auto runs = fake.wait_for_runs(1);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(open_file_limit(runs[0]["pid"].get<pid_t>()).first, "200");

    const IdleConnections flood(port, kFlood);
    ASSERT_EQ(flood.size(), kFlood);
    const std::size_t completed = testing::count_events(driver.lines(), "segment-completed");
    ASSERT_TRUE(driver.wait_for(testing::events_at_least("segment-completed", completed + 2), 40s))
        << driver.stderr_text();
    const auto playlist = testing::http_request(port, "GET", preview.substr(path_at));
    EXPECT_EQ(playlist.status, 200);
    EXPECT_NE(playlist.body.find("segment_000000.ts"), std::string::npos);

    auto snapshot = driver.call("get_project_snapshot");
    ASSERT_TRUE(snapshot.ok) << snapshot.error;
    auto stopped = driver.call("stop_recording", json::object(), 30s);
    ASSERT_TRUE(stopped.ok) << stopped.error;
    EXPECT_EQ(stopped.value["project"]["status"], "stopped");
    EXPECT_EQ(testing::count_events(driver.lines(), "process-error"), 0u) << driver.stderr_text();
    std::set<std::string> indexed;
    for (const auto& segment : stopped.value["segments"]) indexed.insert(segment["filePath"].get<std::string>());
    const auto on_disk = testing::segment_files(folder / "recording");
    EXPECT_EQ(indexed.size(), on_disk.size());
    for (const auto& name : on_disk) EXPECT_TRUE(indexed.contains("recording/" + name)) << name;
    EXPECT_EQ(driver.finish(), 0) << driver.stderr_text();
}

}  // namespace
}  // namespace tarvo
