// Full-recording responses of a "master" session, with byte ranges.
#include "preview/support/preview_fixture.hpp"

#include <gmock/gmock.h>

#include <atomic>
#include <thread>

namespace tarvo::testing {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The file content in most tests. The "/1000" in every expected content-range and
// whole_file_headers(1000) depend on its 1000-byte length.
const std::string kThousand = patterned_bytes(1000);

// The exact headers, in order, of a full-file 200. The 206 cases reuse it with the slice length
// and append content-range last, and vector equality checks the order as well as the values.
Headers whole_file_headers(std::uint64_t length) {
    return {{"content-type", "video/mp4"},
            {"accept-ranges", "bytes"},
            {"content-length", std::to_string(length)},
            {"cache-control", "no-store"},
            {"access-control-allow-origin", "*"}};
}

// Registers one master session over a 1000-byte file whose name holds a space and a non-ASCII
// character, so registration and serving must cope with such a path.
class PreviewMasterTest : public PreviewServerFixture {
protected:
    void SetUp() override {
        PreviewServerFixture::SetUp();
        file_ = root_ / "exports" / "Show — Full Recording.mp4";
        write_file(file_, kThousand);
        // prefix_ is "/{token}/", so each request appends only the file name.
        prefix_ = prefix_of(register_master(file_));
    }
    fs::path file_;
    std::string prefix_;
};

TEST_F(PreviewMasterTest, WithoutARangeTheWholeFileIsSent) {
    const auto response = get(prefix_ + "master.mp4");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.headers, whole_file_headers(1000));
    EXPECT_EQ(response.body, kThousand);
}

struct RangeCase {
    const char* header;
    int status;
    // Ignored for 200 rows, which expect the whole file instead.
    std::uint64_t start;   // 206 only
    std::uint64_t length;  // 206 only
};

TEST_F(PreviewMasterTest, RangeHeadersSelectTheFirstRangeOrTheWholeFile) {
    // Ranges are inclusive and clamped to the file. "-500" is the last 500 bytes (start
    // 1000-500=500), "-2000" clamps to the whole file but still answers 206, "100-99999" ends at
    // 999 (length 900), and "10-20" is 11 bytes. Only the first of several ranges counts, a lone
    // number or an unparsable end means "to the end", and one leading '+' per number is accepted.
    // Reversed bounds, empty or doubled-sign numbers, another unit or case, spaces, a start too
    // large for 64 bits, or trailing bytes make the header ignored, and the whole file is sent
    // with 200.
    const RangeCase cases[] = {
        {"bytes=0-", 206, 0, 1000},
        {"bytes=-500", 206, 500, 500},
        {"bytes=-2000", 206, 0, 1000},
        {"bytes=100-99999", 206, 100, 900},
        {"bytes=10-20", 206, 10, 11},
        {"bytes=999-999", 206, 999, 1},
        {"bytes=0-99,200-299", 206, 0, 100},
        {"bytes=500", 206, 500, 500},
        {"bytes=5-x", 206, 5, 995},
        {"bytes=+5-+9", 206, 5, 5},
        {"bytes=-+3", 206, 997, 3},
        {"bytes=500-100", 200, 0, 0},
        {"bytes=-", 200, 0, 0},
        {"bytes=", 200, 0, 0},
        {"bytes=x-5", 200, 0, 0},
        {"bytes=+-5", 200, 0, 0},
        {"bytes=++5-", 200, 0, 0},
        {"Bytes=0-5", 200, 0, 0},
        {"bytes= 0-5", 200, 0, 0},
        {"bytes=0 -5", 200, 0, 0},
        {"items=0-5", 200, 0, 0},
        {"bytes=18446744073709551616-", 200, 0, 0},
        {"bytes=0-5\xc3\xa9", 200, 0, 0},
    };
    for (const auto& c : cases) {
        const auto response = get(prefix_ + "master.mp4", {{"range", c.header}});
        // ASSERT ends the test on a wrong status, so the header comparison never runs against a
        // response of the other shape.
        ASSERT_EQ(response.status, c.status) << c.header;
        if (c.status == 200) {
            EXPECT_EQ(response.headers, whole_file_headers(1000)) << c.header;
            EXPECT_EQ(response.body, kThousand) << c.header;
            continue;
        }
        Headers expected = whole_file_headers(c.length);
        // The end is inclusive: start 10, length 11 gives "bytes 10-20/1000".
        expected.emplace_back("content-range", "bytes " + std::to_string(c.start) + "-" +
                                                   std::to_string(c.start + c.length - 1) + "/1000");
        EXPECT_EQ(response.headers, expected) << c.header;
        EXPECT_EQ(response.body, kThousand.substr(c.start, c.length)) << c.header;
    }
}

TEST_F(PreviewMasterTest, ARangeBeyondTheFileIsAnswered416WithItsLength) {
    for (const char* header : {"bytes=1000-", "bytes=-0", "bytes=5000-6000", "bytes=1000-1000,0-5"}) {
        const auto response = get(prefix_ + "master.mp4", {{"range", header}});
        EXPECT_EQ(response.status, 416) << header;
        EXPECT_EQ(response.headers, (Headers{{"content-range", "bytes */1000"}, {"content-length", "0"}})) << header;
        EXPECT_EQ(response.body, "") << header;
    }
}

TEST_F(PreviewMasterTest, OnlyTheFirstRangeHeaderCounts) {
    // A raw connection is needed because the request carries two range headers. The first one,
    // 0-1, decides the answer.
    RawHttpConnection connection(port_);
    connection.send("GET " + prefix_ + "master.mp4 HTTP/1.1\r\nhost: x\r\nrange: bytes=0-1\r\nrange: bytes=5-9\r\n\r\n");
    const auto response = connection.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->header("content-range"), "bytes 0-1/1000");
}

TEST_F(PreviewMasterTest, AnEmptyFileHasNoRangeToServe) {
    write_file(file_, "");
    const auto whole = get(prefix_ + "master.mp4");
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.headers, whole_file_headers(0));
    for (const char* header : {"bytes=0-", "bytes=-5", "bytes=0-0"}) {
        const auto response = get(prefix_ + "master.mp4", {{"range", header}});
        EXPECT_EQ(response.status, 416) << header;
        EXPECT_EQ(response.header("content-range"), "bytes */0") << header;
    }
}

TEST_F(PreviewMasterTest, OnlyTheNameMasterMp4IsServed) {
    // The name is matched exactly and case-sensitively. Extra slashes, other names, subpaths and
    // an encoded NUL all answer 400. "%2E" is percent-decoded to "." before matching, so it is
    // served.
    for (const char* path : {"Master.mp4", "master.MP4", "master.mp4/", "/master.mp4", "live.m3u8", "x/master.mp4",
                             "master.mp4%00"}) {
        const auto response = get(prefix_ + path);
        EXPECT_EQ(response.status, 400) << path;
        EXPECT_EQ(response.body, "Invalid media path") << path;
    }
    EXPECT_EQ(get(prefix_ + "master%2Emp4").status, 200);
}

TEST_F(PreviewMasterTest, ADeletedFileIsNotAvailable) {
    // The file is removed after registration, so the session stays known but the media is gone.
    // With or without a range, the answer is 404 with only content-type and content-length.
    fs::remove(file_);
    for (const auto& headers : {Headers{}, Headers{{"range", "bytes=0-"}}}) {
        const auto response = get(prefix_ + "master.mp4", headers);
        EXPECT_EQ(response.status, 404);
        EXPECT_EQ(response.body, "Media is not available");
        EXPECT_EQ(response.header_names(), (std::vector<std::string>{"content-type", "content-length"}));
    }
}

TEST_F(PreviewMasterTest, HeadGetsTheHeadersOfGetAndNoBody) {
    // Covers a plain 200, a 206 and a 416. A GET for bytes 0-3 is pipelined behind the HEAD on the
    // same connection. The HEAD response is read without a body, so the GET's body is exactly 4
    // bytes only if the HEAD sent none despite its content-length.
    for (const auto& headers : {Headers{}, Headers{{"range", "bytes=100-199"}}, Headers{{"range", "bytes=2000-"}}}) {
        const auto full = get(prefix_ + "master.mp4", headers);
        RawHttpConnection connection(port_);
        std::string request = "HEAD " + prefix_ + "master.mp4 HTTP/1.1\r\nhost: x\r\n";
        for (const auto& [n, v] : headers) request += n + ": " + v + "\r\n";
        connection.send(request + "\r\nGET " + prefix_ + "master.mp4 HTTP/1.1\r\nhost: x\r\nrange: bytes=0-3\r\n\r\n");
        const auto head_only = connection.read_response(/*no_body=*/true);
        ASSERT_TRUE(head_only);
        EXPECT_EQ(head_only->status, full.status);
        EXPECT_EQ(head_only->headers, full.headers);
        const auto next = connection.read_response();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->body, kThousand.substr(0, 4));
    }
}

TEST_F(PreviewMasterTest, LargeFilesStreamExactlyAcrossChunksAndKeepTheConnection) {
    // The file is a few megabytes plus an odd remainder. The ranges cover the whole file, a large
    // middle slice, the last 262144 bytes, a slice starting at 262143, and a single byte.
    const std::string big = patterned_bytes(3 * 1024 * 1024 + 12345);
    write_file(file_, big);
    // All requests share one keep-alive connection. A response longer or shorter than its
    // content-length would corrupt the parsing of the next one.
    RawHttpConnection connection(port_);
    const std::pair<std::uint64_t, std::uint64_t> ranges[] = {
        {0, big.size()}, {300000, 900001}, {big.size() - 262144, 262144}, {262143, 262146}, {7, 1}};
    for (const auto& [start, length] : ranges) {
        // The whole-file case sends no range header and expects 200.
        const bool whole = length == big.size();
        std::string request = "GET " + prefix_ + "master.mp4 HTTP/1.1\r\nhost: x\r\n";
        if (!whole) request += "range: bytes=" + std::to_string(start) + "-" + std::to_string(start + length - 1) + "\r\n";
        connection.send(request + "\r\n");
        const auto response = connection.read_response();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, whole ? 200 : 206);
        ASSERT_EQ(response->body.size(), length);
        // EXPECT_TRUE on == instead of EXPECT_EQ, so a failure does not print megabytes of both
        // strings.
        EXPECT_TRUE(response->body == big.substr(start, length)) << "range from " << start;
    }
}

TEST_F(PreviewMasterTest, AFileThatShrinksWhileStreamingEndsTheConnection) {
    // Far more than the socket buffers and the read-ahead hold, so most of it is still unread
    // when the file is cut.
    const std::string big = patterned_bytes(32 * 1024 * 1024);
    write_file(file_, big);
    RawHttpConnection connection(port_);
    connection.send("GET " + prefix_ + "master.mp4 HTTP/1.1\r\nhost: x\r\n\r\n");
    auto response = connection.read_head();
    ASSERT_TRUE(response);
    // content-length promises the original size, taken before the cut.
    EXPECT_EQ(response->header("content-length"), std::to_string(big.size()));
    // After the truncation the server cannot deliver the announced length. It must close the
    // connection rather than send fewer bytes and keep it open.
    fs::resize_file(file_, 1000);
    connection.read_body(*response);
    EXPECT_LT(response->body.size(), big.size());
    EXPECT_TRUE(connection.closed_by_server());
}

// A player that seeks drops its running download. Whatever the moment, the server only loses
// that connection: a write into a connection the client has abandoned must not end the program.
TEST_F(PreviewMasterTest, AClientThatHangsUpMidStreamLeavesTheServerServing) {
    write_file(file_, patterned_bytes(32 * 1024 * 1024));
    for (int round = 0; round < 3; ++round) {
        RawHttpConnection connection(port_);
        connection.send("GET " + prefix_ + "master.mp4 HTTP/1.1\r\nhost: x\r\n\r\n");
        // The client half-closes, reads only the head, and the destructor at the end of the round
        // closes the socket with most of the body unsent.
        connection.finish_sending();
        ASSERT_TRUE(connection.read_head());
    }  // each closed here with most of its body unread
    // Gives the server time to write into the abandoned sockets before the next request checks it
    // is still running.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto after = get(prefix_ + "master.mp4", {{"range", "bytes=0-9"}});
    EXPECT_EQ(after.status, 206);
    // The first 10 bytes of the 32 MiB pattern equal patterned_bytes(10), because the pattern
    // depends only on the position.
    EXPECT_EQ(after.body, patterned_bytes(10));
}

// Before the full recording is replaced (a share refuses to replace a file held open), the
// preview closes the responses streaming it and lets go of the file; a request that comes
// meanwhile waits, then gets the new file.
TEST_F(PreviewMasterTest, ClosingTheFilesCutsTheirResponsesAndHoldsNewOnesUntilReleased) {
    const std::string big = patterned_bytes(32 * 1024 * 1024);
    write_file(file_, big);
    // A 4096-byte receive buffer makes the server's send block mid-body, so the response is still
    // streaming when the files are closed.
    RawHttpConnection stalled(port_, 4096);
    stalled.send("GET " + prefix_ + "master.mp4 HTTP/1.1\r\nhost: x\r\n\r\n");
    auto response = stalled.read_head();
    ASSERT_TRUE(response);

    // The returned PreviewFileTurn holds the closed state. Until release() is called, new requests
    // for the file wait.
    PreviewFileTurn closed = block_on(runtime_.executor(), close_preview_files(*server_));
    // Nothing of the earlier file stays open in this process.
    bool open = false;
    // Scans this process's descriptors on Linux for one whose link resolves to file_. The
    // error_code overload makes an unreadable entry yield an empty path instead of throwing.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        open = open || fs::read_symlink(entry.path(), ec) == file_;
    }
    EXPECT_FALSE(open);
    // The body is only counted. It ends short of 32 MiB because the close cut the response.
    stalled.read_body(*response, false);
    EXPECT_LT(response->body_size, big.size());

    std::optional<RawResponse> later;
    std::atomic<bool> answered{false};
    std::thread asking([&] {
        later = get(prefix_ + "master.mp4");
        answered = true;
    });
    // After 200 ms the request must still be unanswered, which shows it is held rather than served
    // from the old file.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(answered);
    // The new content is written before release(), so the waiting request sees only the new file.
    write_file(file_, kThousand);
    closed.release();
    asking.join();
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ(later->status, 200);
    EXPECT_EQ(later->body, kThousand);
}

}  // namespace
}  // namespace tarvo::testing
