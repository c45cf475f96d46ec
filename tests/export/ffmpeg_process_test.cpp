// The shared pieces of an FFmpeg run: the wait raced against cancellation on real child
// processes, the diagnostics and their failure line, the emit error and the FFprobe check.
#include "export/ffmpeg_process.hpp"
#include "export/media_tools.hpp"
#include "tools/launch.hpp"

#include "export/support/export_media.hpp"
#include "support/process_probe.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Fixture that owns its own runtime; each test drives coroutines to completion through run() while
// the test thread blocks.
class FfmpegProcess : public ::testing::Test {
protected:
    template <typename T>
    T run(Task<T> task) {
        // Blocks the calling thread until the task finishes on a fresh strand of runtime_, then
        // hands back the task's result.
        return block_on(runtime_.new_strand(), std::move(task));
    }

    // Runs the script through /bin/sh -c, so a test can pick the child's exit code or how long it
    // lives.
    static ChildCommand shell(std::string script) {
        ChildCommand c;
        c.program = "/bin/sh";
        c.args = {"-c", std::move(script)};
        return c;
    }

    // Starts the command and waits for it against `cancel`; also reports the child's pid.
    Result<ExitStatus> wait(ChildCommand command, Signal cancel, pid_t* pid = nullptr) {
        // The lambda captures nothing and takes its inputs as parameters, so they stay in the
        // coroutine frame for the whole wait.
        auto body = [](ChildCommand c, Signal s, pid_t* out) -> Task<Result<ExitStatus>> {
            auto spawned = ChildProcess::spawn(co_await asio::this_coro::executor, c);
            // A failed spawn is returned as the error without any waiting.
            if (!spawned) co_return std::move(spawned).error();
            // The pid is reported before the wait, so the caller has it even when cancellation
            // ends the wait.
            if (out) *out = spawned->pid();
            auto status = co_await wait_or_cancel(*spawned, std::move(s));
            co_return status;
        };
        return run(body(std::move(command), std::move(cancel), pid));
    }

    Runtime runtime_{2, 2};
};

TEST_F(FfmpegProcess, AnExitedChildGivesItsStatus) {
    // The signal is never fired, so only the exit can end the wait, and the status carries code 3.
    auto status = wait(shell("exit 3"), Signal(runtime_.executor()));
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->code(), 3);
}

TEST_F(FfmpegProcess, TheSignalKillsTheChildAndGivesCanceled) {
    Signal cancel(runtime_.executor());
    // Fires from another thread after 200 ms while the test thread is blocked inside wait().
    std::thread firer([&] {
        std::this_thread::sleep_for(200ms);
        cancel.fire();
    });
    pid_t pid = 0;
    const auto started = std::chrono::steady_clock::now();
    auto status = wait(shell("sleep 30"), cancel, &pid);
    // Joined before the checks so the thread is finished before `cancel` goes out of scope.
    firer.join();
    // Well under the 30 s the child would sleep, so the wait ended through the signal, not the
    // exit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().display(), "The requested operation was canceled");
    // The child was killed, not just left running once the wait gave up.
    EXPECT_TRUE(testing::process_gone(pid));
}

TEST_F(FfmpegProcess, ASignalFiredBeforeTheStartStillStartsThenEndsTheChild) {
    Signal cancel(runtime_.executor());
    // Fired before the spawn: the child is still started (pid above 0), and the wait then reports
    // Canceled.
    cancel.fire();
    pid_t pid = 0;
    auto status = wait(shell("sleep 30"), cancel, &pid);
    EXPECT_GT(pid, 0);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().kind(), ErrorKind::Canceled);
}

// With both ready at once, either may be reported: the order of the tests is drawn anew.
TEST_F(FfmpegProcess, WhenBothAreReadyEitherOutcomeOccurs) {
    int canceled = 0, exited = 0;
    // Up to 60 tries, stopping as soon as both outcomes have been seen once.
    for (int i = 0; i < 60 && (canceled == 0 || exited == 0); ++i) {
        auto body = [](Signal s) -> Task<Result<ExitStatus>> {
            ChildCommand c;
            c.program = "/bin/true";
            auto spawned = ChildProcess::spawn(co_await asio::this_coro::executor, c);
            if (!spawned) co_return std::move(spawned).error();
            while (!launch::has_exited(spawned->pid())) std::this_thread::sleep_for(1ms);
            // Fired only after the child has surely exited, so both the exit and the signal are
            // ready when wait_or_cancel starts.
            s.fire();
            auto status = co_await wait_or_cancel(*spawned, s);
            co_return status;
        };
        auto status = run(body(Signal(runtime_.executor())));
        // An ok status counts as the exit winning, an error as the cancellation winning.
        if (status.ok()) ++exited; else ++canceled;
    }
    EXPECT_GT(canceled, 0);
    EXPECT_GT(exited, 0);
}

TEST(LastDiagnosticLine, TakesTheLastLineWithTextRedacted) {
    struct Case {
        std::string diagnostics;
        std::optional<std::string> line;
    };
    // Blank or white-space-only input gives no line; trailing CR and blank lines are skipped; runs
    // of spaces collapse to one; the query after "?" is replaced by "<redacted>".
    const std::vector<Case> cases = {
        {"", std::nullopt},
        {" \n\t\r\n", std::nullopt},
        {"first\nreal  failure here\r\n\r\n   \r\n", "real failure here"},
        {"only line without end", "only line without end"},
        {"a\nlast\n", "last"},
        {"Error opening https://cdn.example/x.m3u8?token=abc&sig=1 :(\n",
         "Error opening https://cdn.example/x.m3u8?<redacted> :("},
        {"x\n\xe2\x80\x83\n", "x"},  // an em space is white space too
    };
    // Streams the input into the failure message so a failing case can be told apart.
    for (const auto& c : cases) EXPECT_EQ(last_diagnostic_line(c.diagnostics), c.line) << c.diagnostics;
}

// The concat demuxer's word for an entry it could not open, which FFmpeg follows with exit 0.
TEST(UnreadableConcatEntry, NamesTheFirstEntryTheDemuxerCouldNotOpen) {
    struct Case {
        std::string diagnostics;
        std::optional<std::string> entry;
    };
    // The apostrophe case shows the path runs to the last quote on the line; with two entries only
    // the first is named; CRLF is trimmed; lines without the phrase give no entry.
    const std::vector<Case> cases = {
        {"frame=1\n[concat @ 0x55d7049e9b00] Impossible to open '/p/recording/segment_000297.ts'\n"
         "list.ffconcat: Invalid data found when processing input\n",
         "/p/recording/segment_000297.ts"},
        {"[concat @ 0x1] Impossible to open '/p/it's here/segment_000001.ts'\r\n", "/p/it's here/segment_000001.ts"},
        {"[concat @ 0x1] Impossible to open '/p/a.ts'\n[concat @ 0x1] Impossible to open '/p/b.ts'\n", "/p/a.ts"},
        {"Conversion failed!\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(unreadable_concat_entry(c.diagnostics), c.entry) << c.diagnostics;

    testing::ScratchFolder scratch;
    // Canonicalized so the path handed in matches the folder even if the scratch path goes through
    // a symlink.
    const auto root = std::filesystem::canonical(scratch.path());
    // A path inside the folder is shown relative to it; one outside, as in the next check, is
    // shown whole.
    EXPECT_EQ(unreadable_source_error(scratch.path(), (root / "recording" / "segment_000297.ts").string()).display(),
              "Source segment recording/segment_000297.ts could not be read");
    EXPECT_EQ(unreadable_source_error(scratch.path(), "/elsewhere/x.ts").display(),
              "Source segment /elsewhere/x.ts could not be read");
}

TEST_F(FfmpegProcess, DiagnosticsAreReadWholeWithInvalidBytesReplaced) {
    auto body = []() -> Task<Result<std::string>> {
        ChildCommand c;
        c.program = "/bin/sh";
        // 20000 'a' bytes, then a newline, then a line holding one byte that is not valid UTF-8,
        // all on stderr.
        c.args = {"-c", "head -c 20000 /dev/zero | tr '\\0' 'a' >&2; printf '\\nbad \\377 byte\\n' >&2"};
        auto spawned = ChildProcess::spawn(co_await asio::this_coro::executor, c);
        if (!spawned) co_return std::move(spawned).error();
        // Stderr is taken out of the process and read to its end before the wait reaps the child.
        auto text = co_await read_ffmpeg_diagnostics(std::move(*spawned->take_stderr()));
        co_await spawned->wait();
        co_return text;
    };
    auto text = run(body());
    ASSERT_TRUE(text.ok());
    // 20000 bytes plus the newline printf starts with gives 20001; the invalid byte becomes the
    // three-byte UTF-8 replacement character.
    EXPECT_EQ(text->size(), 20001u + std::string("bad \xEF\xBF\xBD byte\n").size());
    EXPECT_EQ(last_diagnostic_line(*text), "bad \xEF\xBF\xBD byte");
}

TEST(MapEmitError, KeepsTheFrameworkText) {
    // An ok status passes through as ok; an error keeps both its kind and its text.
    EXPECT_TRUE(map_emit_error(ok_status()).ok());
    const Status mapped = map_emit_error(AppError::other("Event name must include only alphanumeric characters"));
    EXPECT_EQ(mapped.error().kind(), ErrorKind::Other);
    EXPECT_EQ(mapped.error().display(), "Event name must include only alphanumeric characters");
}

// Adds a scratch folder for files made per test.
class ProbeMediaDuration : public FfmpegProcess {
protected:
    testing::ScratchFolder scratch_;
};

TEST_F(ProbeMediaDuration, AcceptsRealMediaAndRefusesEmptyOrUnreadableFiles) {
    const ToolPaths tools;
    const auto& media = testing::SegmentCache::standard();
    // The first real segment of the shared media is accepted.
    EXPECT_TRUE(run(probe_media_duration(tools, media.file(media.segments()[0]))).ok());

    const fs::path junk = scratch_.path() / "junk.mp4";
    // 500 bytes that are not media: FFprobe cannot read them.
    testing::write_bytes(junk, 500);
    const fs::path missing = scratch_.path() / "missing.mp4";
    // A junk file and a missing file both give the same message.
    for (const auto& file : {junk, missing}) {
        auto refused = run(probe_media_duration(tools, file));
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().display(), "External process failed: FFprobe could not validate the exported MP4");
    }

    // A stand-in FFprobe that accepts anything: an empty file is still refused.
    const fs::path bin = scratch_.path() / "bin";
    fs::create_directories(bin);
    // This script prints a duration and exits 0 for any input.
    testing::write_script(bin / "ffprobe", "#!/bin/sh\necho 1.0\nexit 0\n");
    const fs::path empty = scratch_.path() / "empty.mp4";
    testing::write_bytes(empty, 0);
    auto refused = run(probe_media_duration(ToolPaths{{bin}}, empty));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), ErrorKind::Process);
}

TEST_F(ProbeMediaDuration, WithoutFfprobeTheDependencyIsNamed) {
    // getenv can return null; an unset PATH is saved as empty.
    const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", scratch_.path().c_str(), 1);
    ::unsetenv("TARVO_FFPROBE_PATH");
    // PATH now names only a folder with no ffprobe, and the override variable is unset, so no
    // ffprobe can be found.
    auto refused = run(probe_media_duration(ToolPaths{}, scratch_.path() / "x.mp4"));
    ::setenv("PATH", saved_path.c_str(), 1);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(), "Required dependency is missing: ffprobe");
}

}  // namespace
}  // namespace tarvo
