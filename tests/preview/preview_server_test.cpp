// The listener and the router: ports, addresses, the router's own answers, connections.
#include "preview/support/preview_fixture.hpp"

#include <gmock/gmock.h>

#include <atomic>
#include <thread>

namespace tarvo::testing {
namespace {

using ::testing::MatchesRegex;

// Registers one HLS session over recording/live.m3u8. prefix_ is "/{token}/".
class PreviewServerTest : public PreviewServerFixture {
protected:
    void SetUp() override {
        PreviewServerFixture::SetUp();
        write_file(root_ / "recording" / "live.m3u8", "#EXTM3U\n");
        prefix_ = prefix_of(register_hls(root_ / "recording"));
    }
    std::string prefix_;
};

TEST_F(PreviewServerTest, TwoServersListenOnTwoPortsChosenByTheSystem) {
    auto second = block_on(runtime_.executor(), start_preview_server(runtime_));
    ASSERT_TRUE(second.ok());
    for (const auto& base : {server_->base_url, second->base_url}) {
        EXPECT_THAT(base, MatchesRegex("http://127\\.0\\.0\\.1:[1-9][0-9]*"));
    }
    EXPECT_NE(server_->base_url, second->base_url);
    // Each has its own registry: a session of one is unknown to the other.
    EXPECT_EQ(http_request(port_of(second->base_url), "GET", prefix_ + "live.m3u8").status, 404);
    EXPECT_EQ(get(prefix_ + "live.m3u8").status, 200);
}

TEST_F(PreviewServerTest, TheRouterAnswersWhatTheRouteDoesNotCover) {
    struct Case {
        const char* method;
        std::string target;
        int status;
    };
    // Paths without a known token or a file name answer 404 whatever the method. DELETE "/" is 404
    // while PUT "/whatever/x" is 405, so the path's shape is checked before the method. On a
    // well-shaped path, any method other than GET or HEAD answers 405 with allow "GET,HEAD". These
    // router answers have an empty body and no CORS header.
    const Case cases[] = {
        {"GET", "/", 404},
        {"GET", "/abc", 404},
        {"GET", "/abc/", 404},
        {"GET", "//live.m3u8", 404},
        {"DELETE", "/", 404},
        {"POST", prefix_ + "live.m3u8", 405},
        {"PUT", "/whatever/x", 405},
        {"OPTIONS", prefix_ + "live.m3u8", 405},
    };
    for (const auto& c : cases) {
        const auto response = http_request(port_, c.method, c.target);
        EXPECT_EQ(response.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(response.body, "") << c.target;
        if (c.status == 405) {
            EXPECT_EQ(response.header("allow"), "GET,HEAD");
        }
        EXPECT_FALSE(response.header("access-control-allow-origin"));
    }
}

TEST_F(PreviewServerTest, ParametersThatDoNotDecodeToUtf8AreABadRequest) {
    // An escape that decodes to bytes that are not valid UTF-8, in either the token or the file
    // name, answers 400.
    for (const std::string& target : {prefix_ + "%ff.ts", std::string("/%c3%28/live.m3u8"), prefix_ + "%ed%a0%80.ts"}) {
        EXPECT_EQ(get(target).status, 400) << target;
    }
    // An incomplete escape is kept as it is: here a file name that does not exist.
    const auto literal = get(prefix_ + "%zz.ts");
    // "%zz" stays literal, so the lookup reaches the file system and misses.
    EXPECT_EQ(literal.status, 404);
    EXPECT_EQ(literal.body, "Media is not available yet");
}

TEST_F(PreviewServerTest, AMalformedRequestIsRefusedAndTheConnectionClosed) {
    // An unparsable request line, an unsupported HTTP version, or a header line without a colon
    // each get a 400 and the connection is closed.
    for (const char* request : {"GARBAGE\r\n\r\n", "GET /x/y HTTP/9.9\r\n\r\n", "GET /x/y HTTP/1.1\r\nbad header\r\n\r\n"}) {
        RawHttpConnection connection(port_);
        connection.send(request);
        const auto response = connection.read_response();
        ASSERT_TRUE(response) << request;
        EXPECT_EQ(response->status, 400) << request;
        EXPECT_TRUE(connection.closed_by_server()) << request;
    }
}

TEST_F(PreviewServerTest, KeepAliveConnectionsAnswerPipelinedRequestsInOrder) {
    RawHttpConnection connection(port_);
    // Four requests are sent in one write. The POST has content-length 0, so it gets a 405 without
    // ending the connection. The last request asks for connection: close, after which the server
    // closes.
    connection.send("GET " + prefix_ + "live.m3u8 HTTP/1.1\r\nhost: x\r\n\r\n"
                    "GET " + prefix_ + "missing.ts HTTP/1.1\r\nhost: x\r\n\r\n"
                    "POST " + prefix_ + "live.m3u8 HTTP/1.1\r\nhost: x\r\ncontent-length: 0\r\n\r\n"
                    "GET " + prefix_ + "live.m3u8 HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n");
    for (int expected : {200, 404, 405, 200}) {
        const auto response = connection.read_response();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, expected);
    }
    EXPECT_TRUE(connection.closed_by_server());
}

TEST_F(PreviewServerTest, ARequestWithABodyIsAnsweredAndTheConnectionClosed) {
    RawHttpConnection connection(port_);
    // The 5-byte body makes the server answer 405 and close. The GET pipelined behind it is never
    // answered.
    connection.send("POST " + prefix_ + "live.m3u8 HTTP/1.1\r\nhost: x\r\ncontent-length: 5\r\n\r\nhello"
                    "GET " + prefix_ + "live.m3u8 HTTP/1.1\r\nhost: x\r\n\r\n");
    const auto response = connection.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 405);
    EXPECT_TRUE(connection.closed_by_server());
}

TEST_F(PreviewServerTest, Http10ClientsAreServedAndClosed) {
    RawHttpConnection connection(port_);
    // An HTTP/1.0 request with no host header is still served. The connection is then closed,
    // since the request did not ask for keep-alive.
    connection.send("GET " + prefix_ + "live.m3u8 HTTP/1.0\r\n\r\n");
    const auto response = connection.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "#EXTM3U\n");
    EXPECT_TRUE(connection.closed_by_server());
}

TEST_F(PreviewServerTest, ManyClientsAtOnceAreAllServed) {
    std::vector<std::thread> clients;
    std::atomic<int> served{0};
    // 16 threads each send 20 requests over their own keep-alive connection. Only responses that
    // are complete and correct count toward the 320.
    for (int i = 0; i < 16; ++i) {
        clients.emplace_back([&] {
            RawHttpConnection connection(port_);
            for (int k = 0; k < 20; ++k) {
                connection.send("GET " + prefix_ + "live.m3u8 HTTP/1.1\r\nhost: x\r\n\r\n");
                const auto response = connection.read_response();
                if (response && response->status == 200 && response->body == "#EXTM3U\n") ++served;
            }
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(served.load(), 16 * 20);
}

}  // namespace
}  // namespace tarvo::testing
