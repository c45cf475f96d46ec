// Connections that sit still: a server with short limits closes a connection that waits too
// long for its next request, and one whose response has stopped leaving because the client
// does not read, releasing the file it was sending. A client that keeps reading, however slowly,
// is served to the end.
#include "preview/support/preview_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

namespace tarvo::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kLimit = 400ms;
// The receive buffer of the reader that keeps reading.
constexpr int kReceiveBuffer = 64 << 10;

// How many descriptors of this process have `file` open.
std::size_t open_descriptors_of(const fs::path& file) {
    std::size_t count = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_ec;
        if (fs::read_symlink(entry.path(), link_ec) == file) ++count;
    }
    return count;
}

// Whether this process still holds a descriptor of the server's side of the connection that
// the client port `client` opened to the server port `server`. (A closed socket whose unsent
// bytes the system still tries to deliver has none.)
bool server_holds_connection(std::uint16_t server, std::uint16_t client) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    std::string inode;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, node;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> node;
        auto port = [](const std::string& address) { return std::stoul(address.substr(address.find(':') + 1), nullptr, 16); };
        if (port(local) == server && port(remote) == client && node != "0") inode = node;
    }
    if (inode.empty()) return false;
    const fs::path socket_link = "socket:[" + inode + "]";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_ec;
        if (fs::read_symlink(entry.path(), link_ec) == socket_link) return true;
    }
    return false;
}

// The most a TCP socket's send buffer grows to (the third of net.ipv4.tcp_wmem).
std::size_t largest_send_buffer() {
    std::ifstream limits("/proc/sys/net/ipv4/tcp_wmem");
    std::size_t least = 0, initial = 0, most = 4u << 20;
    limits >> least >> initial >> most;
    return most;
}

// What the two sides' socket buffers can hold between them at most.
std::size_t most_buffered() { return largest_send_buffer() + 2 * std::size_t{kReceiveBuffer}; }

// The size of the served files: three times the bound on a socket's send buffer (12 MiB at the
// usual bound), so that a client that does not read stops the sending, and one that reads slowly
// holds the server back for most of the file, also on a machine whose bound is larger.
std::size_t large_size() {
    static const std::size_t size = std::max<std::size_t>(12u << 20, 3 * largest_send_buffer());
    return size;
}

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class PreviewConnectionLimitsTest : public PreviewServerFixture {
protected:
    void SetUp() override {
        PreviewServerFixture::SetUp();
        recording_ = root_ / "recording";
        write_file(recording_ / "live.m3u8", "#EXTM3U\n");
        write_file(recording_ / "segment_000000.ts", patterned_bytes(large_size()));
        master_ = fs::canonical(recording_) / "master.mp4";
        write_file(master_, patterned_bytes(large_size()));
    }

    // A second server on the fixture's runtime, with `limit` for both waits.
    struct LimitedServer {
        std::optional<PreviewServer> server;
        std::uint16_t port = 0;
        std::string hls_prefix;     // "/{token}/" of the recording folder
        std::string master_prefix;  // "/{token}/" of the full recording
    };
    LimitedServer start_limited(std::chrono::milliseconds limit, std::size_t max_connections = 64) {
        LimitedServer limited;
        auto started = block_on(runtime_.executor(),
                                start_preview_server(runtime_, {.idle = limit, .stalled_send = limit,
                                                                .max_connections = max_connections}));
        EXPECT_TRUE(started.ok()) << started.error().display();
        if (!started.ok()) return limited;
        limited.server.emplace(std::move(started).value());
        limited.port = port_of(limited.server->base_url);
        limited.hls_prefix = prefix_on(*limited.server, register_hls_preview(*limited.server, recording_));
        limited.master_prefix = prefix_on(*limited.server, register_master_preview(*limited.server, master_));
        return limited;
    }

    std::string prefix_on(const PreviewServer& server, Task<Result<std::string>> registration) {
        auto address = block_on(runtime_.executor(), std::move(registration));
        EXPECT_TRUE(address.ok()) << address.error().display();
        if (!address.ok()) return {};
        const std::string rest = address->substr(server.base_url.size());
        return rest.substr(0, rest.find('/', 1) + 1);
    }

    static std::string get_request(const std::string& target) {
        return "GET " + target + " HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n";
    }

    fs::path recording_;
    fs::path master_;
};

TEST_F(PreviewConnectionLimitsTest, AStalledDownloadIsClosedAndItsFileReleased) {
    const LimitedServer limited = start_limited(kLimit);
    // The full recording streams from its open file; a segment is sent from memory.
    for (const std::string& target : {limited.master_prefix + "master.mp4", limited.hls_prefix + "segment_000000.ts"}) {
        RawHttpConnection stalled(limited.port, 4096);
        const auto holds = [&] { return server_holds_connection(limited.port, stalled.local_port()); };
        const auto sent = Clock::now();
        stalled.send(get_request(target));
        ASSERT_TRUE(eventually(holds, 10s)) << target;
        if (target.ends_with("master.mp4")) {
            ASSERT_TRUE(eventually([&] { return open_descriptors_of(master_) == 1; }, 10s)) << target;
            EXPECT_TRUE(eventually([&] { return open_descriptors_of(master_) == 0; }, 10s)) << target;
        }
        EXPECT_TRUE(eventually([&] { return !holds(); }, 10s)) << target;
        // What had left before the stall arrives, then the end of the connection.
        const auto response = stalled.read_response(false, /*keep_body=*/false);
        ASSERT_TRUE(response) << target;
        EXPECT_EQ(response->status, 200) << target;
        EXPECT_LT(response->body_size, large_size()) << target;
        EXPECT_GE(Clock::now() - sent, kLimit) << target;
    }
}

TEST_F(PreviewConnectionLimitsTest, AReaderThatKeepsReadingIsServedToTheEnd) {
    // Short pauses, each so far under the limit that a busy machine holding this reader back for
    // seconds still keeps it within; the server goes on sending for half as long again as the
    // limit. It only waits for the reader once the socket buffers are full: this reader's is kept
    // small, the sender's grows to at most the system's bound.
    constexpr auto kLongerLimit = 2500ms;
    constexpr auto kPause = 50ms;
    const std::size_t size = large_size();
    const std::size_t step = (size - most_buffered()) * kPause.count() / (kLongerLimit.count() * 3 / 2);

    const LimitedServer limited = start_limited(kLongerLimit);
    RawHttpConnection slow(limited.port, kReceiveBuffer);
    slow.send(get_request(limited.master_prefix + "master.mp4"));
    const auto head = slow.read_head();
    ASSERT_TRUE(head);
    std::string body;
    while (body.size() < size) {
        std::this_thread::sleep_for(kPause);
        RawResponse part = *head;
        part.headers = {{"content-length", std::to_string(std::min(step, size - body.size()))}};
        slow.read_body(part);
        if (part.body.empty()) break;
        body += part.body;
    }
    EXPECT_EQ(body.size(), size);
    EXPECT_TRUE(body == patterned_bytes(size));
    EXPECT_TRUE(eventually([&] { return open_descriptors_of(master_) == 0; }, 10s));
}

TEST_F(PreviewConnectionLimitsTest, AnIdleConnectionIsClosedAfterItsLimitAndABusyOneIsNot) {
    const LimitedServer limited = start_limited(kLimit);
    RawHttpConnection idle(limited.port);
    const auto sent = Clock::now();
    idle.send(get_request(limited.hls_prefix + "live.m3u8"));
    ASSERT_TRUE(idle.read_response());
    EXPECT_TRUE(idle.closed_by_server_within(10s));
    EXPECT_GE(Clock::now() - sent, kLimit);

    // Requests that keep coming, each far sooner than the limit, keep the connection for longer
    // than the limit.
    constexpr auto kLongerLimit = 1000ms;
    const LimitedServer patient = start_limited(kLongerLimit);
    RawHttpConnection busy(patient.port);
    const auto first = Clock::now();
    while (Clock::now() - first <= kLongerLimit) {
        busy.send(get_request(patient.hls_prefix + "live.m3u8"));
        const auto response = busy.read_response();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body, "#EXTM3U\n");
        std::this_thread::sleep_for(kLongerLimit / 4);
    }
}

// Past the bound on open connections, a new one makes room by closing the one that has waited
// longest for a request, and is served; the others stay open.
TEST_F(PreviewConnectionLimitsTest, ANewConnectionBeyondTheBoundClosesTheLongestIdleOne) {
    const LimitedServer limited = start_limited(60s, 3);
    std::vector<std::unique_ptr<RawHttpConnection>> idle;
    for (int i = 0; i < 3; ++i) {
        idle.push_back(std::make_unique<RawHttpConnection>(limited.port));
        const std::uint16_t client = idle.back()->local_port();
        ASSERT_TRUE(eventually([&] { return server_holds_connection(limited.port, client); }, 10s)) << i;
    }
    // The second one asks for something and so waits again from a later moment than the third.
    idle[1]->send(get_request(limited.hls_prefix + "live.m3u8"));
    ASSERT_TRUE(idle[1]->read_response());

    std::vector<std::unique_ptr<RawHttpConnection>> served;
    for (int round = 0; round < 2; ++round) {
        served.push_back(std::make_unique<RawHttpConnection>(limited.port));
        served.back()->send(get_request(limited.hls_prefix + "live.m3u8"));
        const auto response = served.back()->read_response();
        ASSERT_TRUE(response) << round;
        EXPECT_EQ(response->body, "#EXTM3U\n");
        // First the one that never asked for anything and came first, then the third.
        EXPECT_TRUE(idle[round == 0 ? 0 : 2]->closed_by_server_within(10s)) << round;
    }
    EXPECT_TRUE(server_holds_connection(limited.port, idle[1]->local_port()));
}

}  // namespace
}  // namespace tarvo::testing
