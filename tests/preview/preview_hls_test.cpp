// Live playlist and segment responses of an "hls" session.
#include "preview/support/preview_fixture.hpp"

#include <gmock/gmock.h>

namespace tarvo::testing {
namespace {

using ::testing::ElementsAre;

// Names exactly one segment, which the fixture writes next to the playlist.
const std::string kPlaylist = "#EXTM3U\n#EXT-X-VERSION:3\n#EXTINF:5.0,\nsegment_000001.ts\n";
// 70000 bytes, large enough that the body is not one tiny write.
const std::string kSegment = patterned_bytes(70000);

class PreviewHlsTest : public PreviewServerFixture {
protected:
    void SetUp() override {
        PreviewServerFixture::SetUp();
        // project.db lies one level above the recording folder, so traversal attempts in the tests
        // have a real file to reach.
        recording_ = root_ / "project" / "recording";
        write_file(recording_ / "live.m3u8", kPlaylist);
        write_file(recording_ / "segment_000001.ts", kSegment);
        write_file(recording_ / "seg one.ts", "spaced");
        write_file(recording_ / "sub" / "a.ts", "nested");
        // These names fail the plain-name pattern by suffix, case, extension or an empty stem, and
        // must be refused rather than served.
        write_file(recording_ / "segment_000002.ts.tmp", "partial");
        write_file(recording_ / ".ts", "dot");
        write_file(recording_ / "seg.TS", "upper");
        write_file(recording_ / "seg.mp4", "mp4");
        write_file(recording_ / "live", "bare");
        write_file(root_ / "project" / "project.db", "database");
        write_file(root_ / "outside" / "secret.ts", "secret");
        // A directory named like a segment, a link leading out of the folder and a link staying
        // inside it.
        fs::create_directories(recording_ / "folder.ts");
        fs::create_symlink(root_ / "outside" / "secret.ts", recording_ / "escape.ts");
        fs::create_symlink(recording_ / "segment_000001.ts", recording_ / "alias.ts");
        // prefix_ is "/{token}/", the part of the registered address after the base URL.
        prefix_ = prefix_of(register_hls(recording_));
    }
    fs::path recording_;
    std::string prefix_;
};

TEST_F(PreviewHlsTest, PlaylistAndSegmentAreServedWholeAndUncached) {
    const auto playlist = get(prefix_ + "live.m3u8");
    EXPECT_EQ(playlist.status, 200);
    // The whole header list is compared in order, so an added or reordered header fails the test.
    EXPECT_EQ(playlist.headers,
              (std::vector<std::pair<std::string, std::string>>{
                  {"content-type", "audio/x-mpegurl"},
                  {"cache-control", "no-store, no-cache, must-revalidate"},
                  {"access-control-allow-origin", "*"},
                  {"content-length", std::to_string(kPlaylist.size())}}));
    EXPECT_EQ(playlist.body, kPlaylist);

    const auto segment = get(prefix_ + "segment_000001.ts");
    EXPECT_EQ(segment.status, 200);
    EXPECT_EQ(segment.header("content-type"), "video/vnd.dlna.mpeg-tts");
    EXPECT_EQ(segment.body, kSegment);
}

// Rewriting the file between requests shows that the playlist is not kept from an earlier read.
TEST_F(PreviewHlsTest, AGrowingPlaylistIsReadFreshEveryTime) {
    EXPECT_EQ(get(prefix_ + "live.m3u8").body, kPlaylist);
    write_file(recording_ / "live.m3u8", kPlaylist + "#EXTINF:5.0,\nsegment_000002.ts\n");
    EXPECT_EQ(get(prefix_ + "live.m3u8").body, kPlaylist + "#EXTINF:5.0,\nsegment_000002.ts\n");
}

TEST_F(PreviewHlsTest, HeadGetsTheHeadersOfGetAndNoBody) {
    const auto with_body = get(prefix_ + "segment_000001.ts");
    // The next request on the same connection proves no body bytes followed the HEAD.
    RawHttpConnection connection(port_);
    // Both requests go in a single write, so the server reads them as pipelined requests on one
    // connection.
    connection.send("HEAD " + prefix_ + "segment_000001.ts HTTP/1.1\r\nhost: x\r\n\r\n"
                    "GET " + prefix_ + "live.m3u8 HTTP/1.1\r\nhost: x\r\n\r\n");
    // Reads only the head. Had the server sent body bytes after it, the next read would start
    // inside them and fail to match the playlist.
    const auto head_only = connection.read_response(/*no_body=*/true);
    ASSERT_TRUE(head_only);
    EXPECT_EQ(head_only->status, 200);
    EXPECT_EQ(head_only->headers, with_body.headers);
    const auto next = connection.read_response();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, kPlaylist);
}

// "%2F" becomes a separator, doubled slashes and "." segments collapse, "%6C" is a plain letter,
// and the query string is dropped.
TEST_F(PreviewHlsTest, NamesArePercentDecodedAndMayLieInSubfolders) {
    EXPECT_EQ(get(prefix_ + "seg%20one.ts").body, "spaced");
    EXPECT_EQ(get(prefix_ + "sub/a.ts").body, "nested");
    EXPECT_EQ(get(prefix_ + "sub%2Fa.ts").body, "nested");
    EXPECT_EQ(get(prefix_ + "sub//a.ts").body, "nested");
    EXPECT_EQ(get(prefix_ + "sub/./a.ts").body, "nested");
    EXPECT_EQ(get(prefix_ + "%6Cive.m3u8").body, kPlaylist);
    EXPECT_EQ(get(prefix_ + "live.m3u8?cache=1").body, kPlaylist);
    // A link that stays inside the folder is followed.
    EXPECT_EQ(get(prefix_ + "alias.ts").body, kSegment);
}

// Each refusal has the same fixed body and headers; 18 is the length of "Invalid media path".
TEST_F(PreviewHlsTest, PathsThatAreNotPlainPlaylistOrSegmentNamesAreRefused) {
    const char* invalid[] = {
        "../project.db",          "..%2Fproject.db",       "%2e%2e/project.db",   "%2E%2E%2Fproject.db",
        "sub/../live.m3u8",       "..",                    "/live.m3u8",          "%2Flive.m3u8",
        "./live.m3u8",            "seg.TS",                "seg.mp4",             "live",
        ".ts",                    "segment_000002.ts.tmp", "live.m3u8.",          "live.m3u8%00",
        // Windows separators and drive prefixes name nothing inside the folder either.
        "..%5Clive.m3u8",         "sub%5Ca.ts",            "C:%5Cx.ts",           "C:x.ts",
        "c:/x.ts",
    };
    for (const char* path : invalid) {
        const auto response = get(prefix_ + path);
        EXPECT_EQ(response.status, 400) << path;
        EXPECT_EQ(response.body, "Invalid media path") << path;
        EXPECT_EQ(response.headers, (std::vector<std::pair<std::string, std::string>>{
                                        {"content-type", "text/plain; charset=utf-8"}, {"content-length", "18"}}))
            << path;
    }
}

// Unlike the refused names, these pass the name check but do not resolve to a regular file inside
// the folder: missing, leading outside, a directory, or under a file. Such a 404 carries no
// cross-origin header.
TEST_F(PreviewHlsTest, FilesThatDoNotResolveInsideTheFolderAreNotAvailableYet) {
    fs::remove(recording_ / "live.m3u8");  // before FFmpeg has written it
    const char* unavailable[] = {
        "live.m3u8", "segment_000009.ts", "escape.ts", "folder.ts", "live.m3u8/x.ts",
        // A NUL would cut the name short at the system call.
        "seg%00.ts", "segment_000001.ts%00.ts", "sub%00/a.ts",
    };
    for (const char* path : unavailable) {
        const auto response = get(prefix_ + path);
        EXPECT_EQ(response.status, 404) << path;
        EXPECT_EQ(response.body, "Media is not available yet") << path;
        EXPECT_FALSE(response.header("access-control-allow-origin")) << path;
    }
}

// The answer is the whole segment with status 200 and no content-range, even though the request
// named ten bytes.
TEST_F(PreviewHlsTest, ARangeHeaderIsIgnored) {
    const auto response = get(prefix_ + "segment_000001.ts", {{"range", "bytes=0-9"}});
    EXPECT_EQ(response.status, 200);
    EXPECT_FALSE(response.header("content-range"));
    EXPECT_EQ(response.body, kSegment);
}

TEST_F(PreviewHlsTest, OnlyTheExactTokenFindsTheSession) {
    // Skips the leading "/" and takes the 32 token characters. The cases are the token in
    // capitals, another token, one extra character and one missing character.
    const std::string token = prefix_.substr(1, 32);
    std::string upper = token;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string unknown[] = {"/" + upper + "/live.m3u8", "/0123456789abcdef0123456789abcdef/live.m3u8",
                                   "/" + token + "x/live.m3u8", "/" + token.substr(1) + "/live.m3u8"};
    for (const auto& target : unknown) {
        const auto response = get(target);
        EXPECT_EQ(response.status, 404) << target;
        EXPECT_EQ(response.body, "Unknown preview session") << target;
        // An unknown session gets only these two headers, in this order.
        EXPECT_THAT(response.header_names(), ElementsAre("content-type", "content-length")) << target;
        EXPECT_EQ(response.header("content-type"), "text/plain; charset=utf-8");
    }
}

}  // namespace
}  // namespace tarvo::testing
