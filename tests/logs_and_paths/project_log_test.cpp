/*
 * Tests redact_urls and append_log. redact_urls folds every run of white space into one space,
 * trims the ends and replaces the query of each http or https address with "<redacted>".
 * append_log adds one entry per call after whatever the file holds: a blank line, a bracketed UTC
 * time with the title, then the text folded and redacted the same way. The last test has eight
 * threads append to one log and reads it back line by line to show that entries never mix.
 */
#include "logs_and_paths/project_log.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace tarvo {
namespace {

// Binary mode so every newline byte comes back as written.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Redaction starts at the first "?" after an http or https scheme, matched in any case and
// wherever it begins in a word, and runs to the next white space, so closing quotes, brackets and
// commas go with the query. A scheme without "//", any other scheme, or a "?" before the address
// leaves the text as it is.
TEST(RedactUrls, Table) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://host/live.m3u8?sig=abc&token=xyz", "https://host/live.m3u8?<redacted>"},
        {"https://host/a?b=1?c=2", "https://host/a?<redacted>"},
        {"https://host/path", "https://host/path"},
        {"http://?", "http://?<redacted>"},
        {"http://host/#frag?x", "http://host/#frag?<redacted>"},
        // Addresses inside quotes, brackets or after "=" are redacted too.
        {"\"https://host/a?token=1\"", "\"https://host/a?<redacted>"},
        {"(https://host/a?token=1)", "(https://host/a?<redacted>"},
        {"[https://host/a?token=1]", "[https://host/a?<redacted>"},
        {"url=https://host/a?token=1", "url=https://host/a?<redacted>"},
        {"'http://host/a?token=1',", "'http://host/a?<redacted>"},
        // Any letter case of the scheme.
        {"HTTPS://HOST/A?TOKEN=1", "HTTPS://HOST/A?<redacted>"},
        {"hTtP://host?x", "hTtP://host?<redacted>"},
        // A "?" before the address stays; the query of the address goes.
        {"q?u=https://h/p?s=1", "q?u=https://h/p?<redacted>"},
        {"a?b", "a?b"},
        {"ftp://host/a?b", "ftp://host/a?b"},
        {"http:/host?b", "http:/host?b"},
        {"https:", "https:"},
        // Words, lines and white space.
        {"one\ntwo\nthree", "one two three"},
        {"  \n \t ", ""},
        {"", ""},
        {"a  b\r\n\tc ", "a b c"},
        {"https://a/x?1\nhttps://b/y?2", "https://a/x?<redacted> https://b/y?<redacted>"},
        {"a\xc2\xa0" "b\xe3\x80\x80" "c\xe2\x80\xa8" "d\xe2\x80\x8a" "e\xc2\x85" "f", "a b c d e f"},
        {"caf\xc3\xa9 \xe2\x80\x8b", "caf\xc3\xa9 \xe2\x80\x8b"},  // U+200B is not white space
        {"error: https://usher.example/api/channel/hls/x.m3u8?sig=s3cr3t&token={\"a\":1} failed",
         "error: https://usher.example/api/channel/hls/x.m3u8?<redacted> failed"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(redact_urls(input), expected) << input;
}

// "\n[{time}] {title}\n{text}\n" with a time of the RFC 3339 form.
void expect_entry(std::string_view entry, std::string_view title, std::string_view text) {
    // Guards the two-byte prefix; a failed ASSERT here ends only this helper, and the calling test
    // goes on.
    ASSERT_GE(entry.size(), 2u);
    EXPECT_EQ(entry.substr(0, 2), "\n[");
    // The first "] " closes the time, which holds none, so a title containing "] " still splits
    // right.
    const auto close = entry.find("] ");
    ASSERT_NE(close, std::string_view::npos);
    const std::string_view time = entry.substr(2, close - 2);
    // The date takes ten characters, so the eleventh is "T"; the zone is written as "+00:00", not
    // "Z".
    EXPECT_EQ(time.substr(10, 1), "T");
    EXPECT_EQ(time.substr(time.size() - 6), "+00:00");
    EXPECT_EQ(entry.substr(close + 2), std::string(title) + "\n" + std::string(text) + "\n");
}

TEST(AppendLog, WritesOneEntryAndKeepsEarlierContent) {
    testing::TempDir dir;
    const auto log = dir / "recording.log";
    // Newlines in the text become single spaces.
    ASSERT_TRUE(append_log(log, "Recording started", "Tarvo 0.1.0\nPlatform: twitch\nQuality: best").ok());
    const std::string first = read_file(log);
    expect_entry(first, "Recording started", "Tarvo 0.1.0 Platform: twitch Quality: best");

    ASSERT_TRUE(append_log(log, "See https://x/y?token=1", "https://host/a?sig=1").ok());
    const std::string both = read_file(log);
    // The earlier entry stays byte for byte as the prefix: the file is appended to, not rewritten.
    ASSERT_EQ(both.substr(0, first.size()), first);
    // The title is not redacted; the text is.
    expect_entry(std::string_view(both).substr(first.size()), "See https://x/y?token=1", "https://host/a?<redacted>");

    // Text of only white space folds to nothing, yet its line is still written, so the entry
    // closes on two newlines.
    ASSERT_TRUE(append_log(log, "", " \n ").ok());
    const std::string all = read_file(log);
    const std::string_view last = std::string_view(all).substr(both.size());
    expect_entry(last, "", "");
    EXPECT_EQ(last.substr(last.size() - 2), "\n\n");
}

// append_log makes no missing folder: the parent's absence is an Io error with the system message,
// and a folder given as the log path fails with the directory error.
TEST(AppendLog, MissingFolderOrAFolderPathIsAnIoError) {
    testing::TempDir dir;
    const auto missing = dir / "logs" / "export.log";
    const Status status = append_log(missing, "Export started", "x");
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().kind(), ErrorKind::Io);
    EXPECT_EQ(status.error().display(), "I/O error: No such file or directory (os error 2)");
    EXPECT_FALSE(std::filesystem::exists(dir / "logs"));

    const Status folder = append_log(dir.path(), "t", "x");
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error().display(), "I/O error: Is a directory (os error 21)");
}

// 8 writers append 1000 entries each, every payload over 600 bytes and filled with the writer's
// own letter, so an entry cut into by another writer fails the check below.
TEST(AppendLog, ConcurrentWritersNeverInterleave) {
    testing::TempDir dir;
    const auto log = dir / "export.log";
    constexpr int threads = 8;
    constexpr int entries = 1000;
    const auto payload = [](int t, int i) {
        return "writer=" + std::to_string(t) + " entry=" + std::to_string(i) + " " + std::string(600, 'a' + t);
    };
    std::vector<std::thread> pool;
    // Failures are counted across threads instead of asserted inside them.
    std::atomic<int> failures{0};
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            for (int i = 0; i < entries; ++i)
                if (!append_log(log, "Writer " + std::to_string(t), payload(t, i)).ok()) ++failures;
        });
    }
    for (auto& th : pool) th.join();
    ASSERT_EQ(failures.load(), 0);

    // Every entry is three whole lines: empty, "[time] Writer t", the payload.
    std::istringstream in(read_file(log));
    std::string blank, heading, text;
    std::map<int, int> next_index;  // each writer's entries keep their own order
    int count = 0;
    // Each entry opens with a newline, so its first line read is empty.
    while (std::getline(in, blank)) {
        ASSERT_TRUE(blank.empty()) << "entry " << count;
        ASSERT_TRUE(std::getline(in, heading));
        ASSERT_TRUE(std::getline(in, text));
        const auto space = heading.rfind(' ');
        ASSERT_NE(space, std::string::npos);
        // The writer number is the last word of the heading.
        const int t = std::stoi(heading.substr(space + 1));
        ASSERT_EQ(heading.substr(heading.find("] ")), "] Writer " + std::to_string(t));
        // A writer's first lookup starts at 0, so its entries must read 0 to 999 in order.
        ASSERT_EQ(text, payload(t, next_index[t]++));
        ++count;
    }
    // 8 × 1000 = 8000 entries, none lost.
    EXPECT_EQ(count, threads * entries);
}

}  // namespace
}  // namespace tarvo
