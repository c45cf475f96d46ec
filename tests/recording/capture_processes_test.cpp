/*
 * Tests the helpers that run the capture child processes. diagnostics_summary reduces a child's
 * standard error to its last twelve lines, joined by spaces, with URL queries redacted and
 * warnings dropped. copy_diagnostics_to_log is driven through a real /bin/sh child and writes the
 * whole stream to a project log. StreamCopy pipes one child's standard output into another's
 * standard input, checked both to its end and aborted. The fixture runs each coroutine to
 * completion on a new strand of its Runtime through block_on, blocking the test thread. The log
 * header and the streamlink and segmenter argument lists are checked as plain values.
 */
#include "recording/capture_processes.hpp"

#include "support/temp_dir.hpp"

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace tarvo::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Reads the whole file as bytes, so the log's line breaks come back exactly as written.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(DiagnosticsSummary, KeepsTheLastTwelveLinesRedacted) {
    std::string twenty;
    for (int i = 1; i <= 20; ++i) twenty += "line " + std::to_string(i) + "\n";
    struct Case {
        std::string text;
        std::string summary;
    };
    const Case cases[] = {
        {"", ""},
        {"\n", ""},
        {"one line", "one line"},
        {"a\r\nb\r\n", "a b"},
        {twenty, "line 9 line 10 line 11 line 12 line 13 line 14 line 15 line 16 line 17 line 18 line 19 line 20"},
        // A final line without a line break counts; empty lines count as lines.
        {twenty + "\nlast", "line 11 line 12 line 13 line 14 line 15 line 16 line 17 line 18 line 19 line 20 last"},
        {"error: Unable to open URL: https://usher.example/x.m3u8?sig=abc&token=secret\n",
         "error: Unable to open URL: https://usher.example/x.m3u8?<redacted>"},
        // A user config at a deprecated path: Streamlink warns before anything else.
        {"/usr/lib/python3/dist-packages/streamlink_cli/main.py:661: StreamlinkDeprecation: Loaded config from "
         "deprecated path, see CLI docs for how to migrate: /root/.streamlinkrc\n  warnings.warn(\n"
         "[cli][info] Found matching plugin twitch for URL https://www.twitch.tv/x\n"
         "error: No playable streams found on this URL: https://www.twitch.tv/x\n",
         "[cli][info] Found matching plugin twitch for URL https://www.twitch.tv/x "
         "error: No playable streams found on this URL: https://www.twitch.tv/x"},
        {"x.py:3: DeprecationWarning: old\nerror: gone\n", "error: gone"},
        // An indented line after anything else stays.
        {"error: gone\n  (404 Client Error)\n", "error: gone (404 Client Error)"},
    };
    // The input is printed on failure to show which case broke.
    for (const Case& c : cases) EXPECT_EQ(diagnostics_summary(c.text), c.summary) << c.text;
}

class CaptureProcessesTest : public ::testing::Test {
protected:
    // Runs before any member is destroyed, so the runtime is stopped first.
    ~CaptureProcessesTest() override { runtime_.shutdown(); }

    template <typename T>
    T run(Task<T> task) {
        // Each call gets its own strand and blocks until the task has finished, returning its
        // value.
        return block_on(runtime_.new_strand(), std::move(task));
    }

    static ChildCommand shell(std::string script) {
        ChildCommand command = hidden_command("/bin/sh");
        command.args = {"-c", std::move(script)};
        return command;
    }

    TempDir dir_{"tarvo-capture-processes"};
    Runtime runtime_{4, 2};
};

// Returns a failed spawn as the error. Otherwise the child's standard error is copied to the log
// on the blocking pool, and the child is waited for only after that copy has read to the end of
// the stream.
Task<Result<std::string>> diagnostics_of(std::string script, ProjectLog log, asio::thread_pool* pool) {
    ChildCommand command = hidden_command("/bin/sh");
    command.args = {"-c", std::move(script)};
    auto spawned = ChildProcess::spawn(co_await asio::this_coro::executor, command);
    if (!spawned.ok()) co_return std::move(spawned).error();
    std::optional<PipeReader> err = spawned->take_stderr();
    auto summary = co_await copy_diagnostics_to_log(std::move(*err), log, *pool);
    (void)co_await spawned->wait();
    co_return summary;
}

TEST_F(CaptureProcessesTest, DiagnosticsGoToTheLogAsOneRedactedEntryPerRun) {
    fs::create_directories(dir_.path() / "logs");
    const ProjectLog log{dir_.path(), "streamlink.log"};
    // 31 lines in all, so the summary keeps steps 20 to 30 (eleven lines) plus the error line.
    const std::string script =
        "for i in $(seq 1 30); do echo \"[cli][debug] step $i\" >&2; done; "
        "echo 'error: https://edge.example/a.m3u8?token=topsecret failed' >&2";
    auto summary = run(diagnostics_of(script, log, &runtime_.blocking_pool()));
    ASSERT_TRUE(summary.ok()) << summary.error().display();
    EXPECT_EQ(*summary,
              "[cli][debug] step 20 [cli][debug] step 21 [cli][debug] step 22 [cli][debug] step 23 "
              "[cli][debug] step 24 [cli][debug] step 25 [cli][debug] step 26 [cli][debug] step 27 "
              "[cli][debug] step 28 [cli][debug] step 29 [cli][debug] step 30 "
              "error: https://edge.example/a.m3u8?<redacted> failed");

    // A second run, with nothing on its standard error, still adds its entry.
    auto empty = run(diagnostics_of("true", log, &runtime_.blocking_pool()));
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(*empty, "");

    // Each run appends "\n[time]\n{text}\n". The second run's text is empty, which gives lines "",
    // "[time]", the full text, "", "[time]" and "". The log keeps the whole stream from step 1,
    // while the summary keeps only its tail.
    const std::string text = read_file(log.path());
    EXPECT_EQ(text.find("topsecret"), std::string::npos);
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // "\n[{time}]\n{text}\n" twice: the whole standard error of each run on one line.
    ASSERT_EQ(lines.size(), 6u) << text;
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1].front(), '[');
    EXPECT_EQ(lines[1].back(), ']');
    EXPECT_NE(lines[1].find("+00:00"), std::string::npos);
    EXPECT_EQ(lines[2].rfind("[cli][debug] step 1 [cli][debug] step 2 ", 0), 0u);
    EXPECT_NE(lines[2].find("step 30 error: https://edge.example/a.m3u8?<redacted> failed"), std::string::npos);
    EXPECT_EQ(lines[5], "");
}

TEST_F(CaptureProcessesTest, DiagnosticsThatCannotBeWrittenAreAnIoError) {
    // The "missing" folder does not exist, so writing the log fails.
    auto summary = run(diagnostics_of("echo x >&2", ProjectLog{dir_.path() / "missing", "ffmpeg.log"}, &runtime_.blocking_pool()));
    ASSERT_FALSE(summary.ok());
    EXPECT_EQ(summary.error().kind(), ErrorKind::Io);
}

// The consumer's standard input must be a pipe for StreamCopy to feed it. The result is
// delivered_any as "1" or "0", then ":" and the consumer's output. Joining comes before reading
// that output, since the consumer ends only once its input closes.
Task<std::string> copy_between(ChildCommand producer, ChildCommand consumer, Runtime* runtime, bool abort_early) {
    const Executor ex = co_await asio::this_coro::executor;
    ChildProcess from = std::move(ChildProcess::spawn(ex, producer)).value();
    consumer.stdin_mode = StdinMode::Pipe;
    ChildProcess to = std::move(ChildProcess::spawn(ex, consumer)).value();
    const StreamCopy copy = StreamCopy::start(*runtime, std::move(*from.take_stdout()), std::move(*to.take_stdin()));
    if (abort_early) {
        asio::steady_timer timer(ex, 200ms);
        co_await timer.async_wait(asio::use_awaitable);
        copy.abort();
    }
    co_await copy.join();
    std::string counted = std::move(*co_await to.stdout_pipe()->read_all());
    (void)co_await to.wait();
    co_return std::to_string(copy.delivered_any()) + ":" + counted;
}

TEST_F(CaptureProcessesTest, TheCopyDeliversEveryByteAndClosesTheInput) {
    // 3 MB through the 8 KiB buffer; the consumer counts what it read until end of input.
    auto out = run(copy_between(shell("head -c 3000000 /dev/zero"), shell("wc -c"), &runtime_, false));
    // wc -c prints the count with a line break, and the copy delivered bytes, hence "1:".
    EXPECT_EQ(out, "1:3000000\n");
}

TEST_F(CaptureProcessesTest, AnAbortedCopyReleasesBothEnds) {
    // The producer never writes nor ends: only the abort ends the copy, and the consumer
    // then sees the end of its input.
    auto out = run(copy_between(shell("exec sleep 30"), shell("wc -c"), &runtime_, true));
    // Nothing was delivered, so the flag is "0" and wc counts 0 bytes.
    EXPECT_EQ(out, "0:0\n");
}

TEST(RecordingLogHeader, NamesEveryToolWithItsVersionOrMissing) {
    std::vector<DependencyStatus> tools(3);
    tools[0] = {"streamlink", true, "/usr/bin/streamlink", "streamlink 5.2.1", std::nullopt};
    tools[1] = {"ffmpeg", true, "/usr/bin/ffmpeg", std::nullopt, "Found the executable but could not read its version"};
    tools[2] = {"ffprobe", false, std::nullopt, std::nullopt, "ffprobe was not found."};
    // Version, platform and quality come first, then one line per tool. A tool shows its version
    // only when both found and a version was read. ffmpeg was found but has no version, so it is
    // "missing" like ffprobe. There is no final line break.
    EXPECT_EQ(recording_log_header("kick", "720p60", tools),
              "Tarvo 0.1.11\nPlatform: kick\nQuality: 720p60\nstreamlink: streamlink 5.2.1\nffmpeg: missing\n"
              "ffprobe: missing");
}

TEST(SegmenterArguments, NumberOnFromTheGivenSegment) {
    // The output file's start number sits at 24 and 25. The last two arguments are the segment
    // pattern and the playlist, both under the given folder.
    const auto args = hls_segmenter_arguments("/p/recording", 42);
    ASSERT_EQ(args.size(), 29u);
    EXPECT_EQ(args[24], "-start_number");
    EXPECT_EQ(args[25], "42");
    EXPECT_EQ(args[27], "/p/recording/segment_%06d.ts");
    EXPECT_EQ(args[28], "/p/recording/live.m3u8");
    // The stream URL and the quality come last, after the output and retry options.
    EXPECT_EQ(streamlink_capture_arguments("https://kick.com/x", "best"),
              (std::vector<std::string>{"--stdout", "--retry-streams", "1", "--retry-max", "5", "https://kick.com/x", "best"}));
}

}  // namespace
}  // namespace tarvo::testing
