/*
 * Tests the child process layer and `run_tool` against real programs: how output, exit statuses
 * and signals come back, how standard input is fed and closed, and which processes a kill or a
 * dropped handle reaches. They also check which descriptors and environment variables a child
 * gets, how time limits and cancel end a run, and that children die with the program. Most tests
 * build a coroutine body and hand it to the fixture's `run`, which blocks the test thread until
 * the body returns. A few tests add a second thread or a helper process to reach the layer from
 * outside the body.
 */
#include "runtime/runtime.hpp"
#include "runtime/signal.hpp"
#include "support/process_probe.hpp"
#include "support/share_mount.hpp"
#include "support/temp_dir.hpp"
#include "tools/child_process.hpp"
#include "tools/launch.hpp"
#include "tools/run_tool.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::process_gone;
using testing::wait_until_gone;

// Runs `script` under /bin/sh -c. With the default `StdinMode::Null` the child gets no standard
// input pipe (`stdin_pipe()` is null) and reads end at once.
ChildCommand shell(std::string script, StdinMode in = StdinMode::Null) {
    ChildCommand c = hidden_command("/bin/sh");
    c.args = {"-c", std::move(script)};
    c.stdin_mode = in;
    return c;
}

// Each test gets its own `Runtime`, so children and reactor state do not carry over from one test
// to the next.
class ChildProcessTest : public ::testing::Test {
protected:
    Runtime rt{4};

    template <typename T>
    T run(Task<T> task) {
        // Runs the task on a fresh strand and blocks until it ends, handing back its value, as the
        // tests that return an int or a vector of pids rely on.
        return block_on(rt.new_strand(), std::move(task));
    }
};

TEST_F(ChildProcessTest, CollectsBothStreamsAndTheExitCode) {
    auto body = [&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        auto spawned = ChildProcess::spawn(ex, shell("echo out; echo err >&2; exit 3"));
        EXPECT_TRUE(spawned.ok());
        if (!spawned) co_return;
        ChildProcess child = std::move(spawned).value();
        // Standard output is read to its end before standard error; this stays stall-free only
        // because each stream's output is a few bytes and fits its pipe.
        auto out = co_await child.stdout_pipe()->read_all();
        auto err = co_await child.stderr_pipe()->read_all();
        auto status = co_await child.wait();
        EXPECT_EQ(*out, "out\n");
        EXPECT_EQ(*err, "err\n");
        EXPECT_EQ(status->code(), 3);
        EXPECT_FALSE(status->signal());
        EXPECT_EQ(status->describe(), "exit code 3");
        // A second wait answers the same status.
        auto again = co_await child.wait();
        // `raw` holds the undecoded status, so equal values mean the second wait gave the first
        // one's result rather than a fresh or empty answer.
        EXPECT_EQ(again->raw, status->raw);
    };
    run(body());
}

TEST_F(ChildProcessTest, AKillIsReportedAsASignalNotAnExitCode) {
    auto body = [&]() -> Task<void> {
        ChildCommand sleeper = hidden_command("/bin/sleep");
        sleeper.args = {"30"};
        auto spawned = ChildProcess::spawn(co_await asio::this_coro::executor, sleeper);
        // The sleeper runs 30 s, so the kill always lands while it is still alive.
        ChildProcess c = std::move(spawned).value();
        c.kill();
        auto status = co_await c.wait();
        EXPECT_EQ(status->signal(), SIGKILL);
        EXPECT_FALSE(status->code());
        EXPECT_FALSE(status->success());
        // The description names both the signal number and its name, unlike the plain "exit code
        // N" of a normal exit.
        EXPECT_EQ(status->describe(), "killed by signal 9 (Killed)");
        EXPECT_FALSE(c.signal_group(SIGTERM));  // reaped: nothing more is sent
    };
    run(body());
}

// Each case is a distinct way for exec to fail, and its errno must reach the error text: a missing
// path gives ENOENT, a file without execute permission and a folder give EACCES, and a script
// whose interpreter does not exist gives ENOENT.
TEST_F(ChildProcessTest, StartFailuresCarryTheSystemReason) {
    testing::TempDir dir("spawn-failures");
    const auto not_executable = dir.path() / "plain.txt";
    // Written through an ofstream, so the file has no execute bit even though it holds a valid
    // script.
    std::ofstream(not_executable) << "#!/bin/sh\necho hi\n";
    const auto no_interpreter = dir.path() / "broken";
    testing::write_script(no_interpreter, "#!/nonexistent/interpreter\n");
    struct Case {
        std::filesystem::path program;
        std::string text;
    };
    const std::vector<Case> cases = {
        {dir.path() / "missing", "I/O error: No such file or directory (os error 2)"},
        {not_executable, "I/O error: Permission denied (os error 13)"},
        {dir.path(), "I/O error: Permission denied (os error 13)"},
        {no_interpreter, "I/O error: No such file or directory (os error 2)"},
    };
    // The launcher's socket is held for the program's life: the program starts it at start-up,
    // before anything is counted here.
    launch::start_launcher();
    const auto fds_before = testing::open_descriptor_count();
    for (const auto& c : cases) {
        // A failed start must close every descriptor it made; the count after the loop is compared
        // with the one taken before it.
        auto spawned = ChildProcess::spawn(rt.executor(), hidden_command(c.program));
        ASSERT_FALSE(spawned.ok()) << c.program;
        EXPECT_EQ(spawned.error().display(), c.text) << c.program;
    }
    EXPECT_EQ(testing::open_descriptor_count(), fds_before);
}

// The script prints "a\r\n", "b\n", an empty line, then "last" with no end, so both kinds of line
// end are stripped, an empty line comes back as "", and a final unterminated line is still
// returned.
TEST_F(ChildProcessTest, ReadsLinesWithAndWithoutTheirEnd) {
    auto body = [&]() -> Task<void> {
        auto spawned = ChildProcess::spawn(co_await asio::this_coro::executor, shell(R"(printf 'a\r\nb\n\nlast')"));
        ChildProcess child = std::move(spawned).value();
        std::vector<std::string> lines;
        while (true) {
            auto line = co_await child.stdout_pipe()->read_line();
            EXPECT_TRUE(line.ok());
            // The loop ends on an error or on the stream's end; the end arrives as an ok result
            // holding an empty optional.
            if (!line || !line->has_value()) break;
            lines.push_back(**line);
        }
        EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "", "last"}));
        auto status = co_await child.wait();
        EXPECT_TRUE(status->success());
    };
    run(body());
}

// Closing after the write gives the child the end of its input; without it `cat` would never exit,
// its stdout would stay open and `read_all` would never finish.
Task<Status> feed(PipeWriter& in, const std::string& data) {
    auto written = co_await in.write_all(data);
    in.close();
    co_return written;
}

TEST_F(ChildProcessTest, StandardInputPipeCarriesLargeDataAndItsEnd) {
    auto body = [&]() -> Task<void> {
        auto spawned = ChildProcess::spawn(co_await asio::this_coro::executor, shell("cat", StdinMode::Pipe));
        ChildProcess child = std::move(spawned).value();
        // Three MiB and 17 bytes, far more than a pipe holds, so a write that stopped short or a
        // lost chunk would show.
        std::string data(3 * 1024 * 1024 + 17, 'x');
        // Every 4099th byte becomes a letter, so a shifted or reordered chunk breaks the
        // comparison; for example i = 4099 gives 'a' + 17, which is 'r'.
        for (std::size_t i = 0; i < data.size(); i += 4099) data[i] = static_cast<char>('a' + i % 26);
        // Write and read at once: either alone would fill the 64 KiB pipe and stall.
        auto [written, echoed] = co_await (feed(*child.stdin_pipe(), data) && child.stdout_pipe()->read_all());
        EXPECT_TRUE(written.ok());
        EXPECT_TRUE(echoed.ok());
        EXPECT_TRUE(*echoed == data);
        auto status = co_await child.wait();
        EXPECT_TRUE(status->success());
    };
    run(body());
}

TEST_F(ChildProcessTest, StandardInputFromDevNullEndsAtOnce) {
    auto body = [&]() -> Task<void> {
        auto spawned = ChildProcess::spawn(co_await asio::this_coro::executor, shell("cat; echo done"));
        ChildProcess child = std::move(spawned).value();
        // The shell's `cat` reads /dev/null, ends at once and lets `echo done` run.
        EXPECT_EQ(child.stdin_pipe(), nullptr);
        auto out = co_await child.stdout_pipe()->read_all();
        EXPECT_EQ(*out, "done\n");
        co_await child.wait();
    };
    run(body());
}

TEST_F(ChildProcessTest, WritingToAChildThatClosedItsInputIsAnErrorNotACrash) {
    auto body = [&]() -> Task<void> {
        // The shell closes its standard input and then lives 50 ms more; waiting for its exit
        // first means no reader of the pipe is left when the write starts.
        auto spawned = ChildProcess::spawn(co_await asio::this_coro::executor, shell("exec 0<&-; sleep 0.05", StdinMode::Pipe));
        ChildProcess child = std::move(spawned).value();
        co_await child.wait();
        std::string data(1 << 20, 'y');
        // A 1 MiB write cannot fit in the pipe and has no reader, so it must fail with EPIPE; the
        // test process itself keeps running, so SIGPIPE does not end it.
        auto written = co_await child.stdin_pipe()->write_all(data);
        EXPECT_FALSE(written.ok());
        if (!written) {
            EXPECT_EQ(written.error().display(), "I/O error: Broken pipe (os error 32)");
        }
    };
    run(body());
}

TEST_F(ChildProcessTest, DroppingTheHandleKillsTheChild) {
    pid_t pid = -1;
    {
        ChildCommand sleeper = hidden_command("/bin/sleep");
        sleeper.args = {"30"};
        auto spawned = ChildProcess::spawn(rt.executor(), sleeper);
        ASSERT_TRUE(spawned.ok());
        // The pid is taken while the handle lives; leaving the block destroys it.
        pid = spawned->pid();
        EXPECT_FALSE(process_gone(pid));
    }
    // Reaped by the destructor: the pid is not even a zombie any more.
    EXPECT_NE(::kill(pid, 0), 0);
    // ESRCH from a signal-0 probe means no process, not even an unreaped one, has the pid.
    EXPECT_EQ(errno, ESRCH);
}

TEST_F(ChildProcessTest, KillingReachesGrandchildrenInTheGroup) {
    auto body = [&]() -> Task<void> {
        auto spawned =
            ChildProcess::spawn(co_await asio::this_coro::executor, shell("sleep 30 & echo $!; sleep 30 & echo $!; wait"));
        ChildProcess child = std::move(spawned).value();
        std::vector<pid_t> grandchildren;
        for (int i = 0; i < 2; ++i) {
            auto line = co_await child.stdout_pipe()->read_line();
            grandchildren.push_back(std::stoi(**line));
        }
        for (pid_t g : grandchildren) EXPECT_FALSE(process_gone(g));
        child.kill();
        auto status = co_await child.wait();
        EXPECT_EQ(status->signal(), SIGKILL);
        // The shell was killed, not its sleepers one by one, so their end shows that the kill
        // reached the whole group; `wait_until_gone` allows time for them to die.
        for (pid_t g : grandchildren) EXPECT_TRUE(wait_until_gone(g)) << g;
    };
    run(body());
}

TEST_F(ChildProcessTest, WhatAnExitedChildLeftInItsGroupIsKilled) {
    auto body = [&]() -> Task<void> {
        // The shell exits at once; its background sleeper keeps stdout open.
        auto spawned = ChildProcess::spawn(co_await asio::this_coro::executor, shell("sleep 30 & echo $!"));
        ChildProcess child = std::move(spawned).value();
        auto line = co_await child.stdout_pipe()->read_line();
        // The shell's exit leaves the sleeper alone in the group still holding the write end of
        // stdout.
        const pid_t straggler = std::stoi(**line);
        auto status = co_await child.wait();
        EXPECT_EQ(status->code(), 0);
        EXPECT_TRUE(wait_until_gone(straggler));
        // With the straggler gone, the pipe reaches its end.
        auto rest = co_await child.stdout_pipe()->read_all();
        // Only the already printed pid line was there, and the read ends only once the killed
        // sleeper's copy of stdout is closed.
        EXPECT_EQ(*rest, "");
    };
    run(body());
}

TEST_F(ChildProcessTest, NoDescriptorOfTheProgramLeaksIntoTheChild) {
    // A listening socket and a file without close-on-exec, at a high number.
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    ASSERT_EQ(::dup2(sock, 200), 200);
    const int file = ::open("/proc/self/status", O_RDONLY);
    ASSERT_EQ(::dup2(file, 201), 201);
    auto body = [&]() -> Task<void> {
        ChildCommand ls = hidden_command("/bin/ls");
        // `ls` lists its own descriptor table, so the check sees what the child got rather than
        // what the test holds.
        ls.args = {"-1", "/proc/self/fd"};
        auto out = co_await run_tool(ls, 10s);
        EXPECT_TRUE(out.ok());
        // 0, 1, 2 and the folder ls itself opened to list.
        EXPECT_EQ(out->stdout_text, "0\n1\n2\n3\n");
    };
    run(body());
    ::close(200);
    ::close(201);
    ::close(sock);
    ::close(file);
}

// The program's own files on a network share (a project's database and lock) stay out of a
// child's descriptor table altogether: its exec closes none of them, which would cost a flush,
// a round trip to the server, for each before the tool even runs.
TEST_F(ChildProcessTest, AChildsStartMakesNoCallToAShareWhereTheProgramHoldsFiles) {
    testing::TempDir server("child-share");
    // A passthrough mount whose call counts show every request the share's server gets; the test
    // skips where FUSE mounting is not possible.
    testing::ShareMount share(server.path(), {});
    if (!share.mounted()) GTEST_SKIP() << share.why();
    // As the program does at start-up, before any project is open.
    launch::start_launcher();
    // Both files are opened with O_CLOEXEC, as the program's own files would be.
    const int database = ::open((share.path() / "project.db").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    const int lock = ::open((share.path() / "project.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(database, 0);
    ASSERT_GE(lock, 0);
    // Counted after the opens, so their own calls are not part of the difference.
    const testing::ShareMount::Counts before = share.calls();
    auto body = [&]() -> Task<void> {
        for (int i = 0; i < 3; ++i) {
            auto out = co_await run_tool(shell("exit 0"), 10s);
            EXPECT_TRUE(out.ok() && out->status.success());
        }
    };
    run(body());
    // Counted before the closes, whose flush and release calls would otherwise be counted.
    const testing::ShareMount::Counts after = share.calls();
    ::close(database);
    ::close(lock);
    // Three launches in a row must add no call at all, not even a getattr.
    EXPECT_EQ(testing::ShareMount::total(after) - testing::ShareMount::total(before), 0u);
}

TEST_F(ChildProcessTest, ExtraVariablesAddToOrReplaceTheInheritedEnvironment) {
    ::setenv("TARVO_TEST_KEPT", "kept", 1);
    ::setenv("TARVO_TEST_REPLACED", "old", 1);
    auto body = [&]() -> Task<void> {
        // `${TARVO_TEST_ADDED-unset}` prints "unset" when the variable is absent, so the first run
        // shows what a child inherits with no extra variables.
        ChildCommand plain = shell("echo \"$TARVO_TEST_KEPT/$TARVO_TEST_REPLACED/${TARVO_TEST_ADDED-unset}\"");
        auto inherited = co_await run_tool(plain, 10s);
        EXPECT_TRUE(inherited.ok());
        if (inherited.ok()) EXPECT_EQ(inherited->stdout_text, "kept/old/unset\n");

        ChildCommand extra = plain;
        // One entry names an inherited variable and one a new name; the expected "kept/new/added"
        // shows the first replaces and the second adds.
        extra.environment = {"TARVO_TEST_REPLACED=new", "TARVO_TEST_ADDED=added"};
        auto changed = co_await run_tool(extra, 10s);
        EXPECT_TRUE(changed.ok());
        if (changed.ok()) EXPECT_EQ(changed->stdout_text, "kept/new/added\n");
        // Named once, not twice: the replaced value is gone.
        ChildCommand count = shell("env | grep -c '^TARVO_TEST_REPLACED='");
        count.environment = extra.environment;
        auto counted = co_await run_tool(count, 10s);
        EXPECT_TRUE(counted.ok());
        if (counted.ok()) EXPECT_EQ(counted->stdout_text, "1\n");
    };
    run(body());
    ::unsetenv("TARVO_TEST_KEPT");
    ::unsetenv("TARVO_TEST_REPLACED");
}

TEST_F(ChildProcessTest, KillFromAnotherThreadWhileWaiting) {
    ChildCommand sleeper = hidden_command("/bin/sleep");
    sleeper.args = {"30"};
    auto spawned = ChildProcess::spawn(rt.executor(), sleeper);
    ChildProcess child = std::move(spawned).value();
    // `kill` is called on a thread other than the runtime's while the body's wait is pending on
    // it; the 50 ms delay lets the wait start first.
    std::thread killer([&] {
        std::this_thread::sleep_for(50ms);
        child.kill();
    });
    auto body = [&]() -> Task<int> {
        auto status = co_await child.wait();
        // Gives 0 when the status has no signal, which the check tells apart from SIGKILL.
        co_return status->signal().value_or(0);
    };
    EXPECT_EQ(run(body()), SIGKILL);
    // Joined after `run` returns, since the killer thread holds a reference to `child`.
    killer.join();
}

TEST_F(ChildProcessTest, AnExitBeforeTheWaitIsStillSeen) {
    auto body = [&]() -> Task<int> {
        auto ex = co_await asio::this_coro::executor;
        ChildProcess child = ChildProcess::spawn(ex, hidden_command("/bin/true")).value();
        // The child exits, and the reactor hears of it, long before anyone waits.
        EXPECT_TRUE(wait_until_gone(child.pid()));
        // The pause gives the reactor time to hear of the exit before any wait begins.
        asio::steady_timer pause(ex, 300ms);
        co_await pause.async_wait(asio::use_awaitable);
        asio::steady_timer limit(ex, 10s);
        // Races the wait against a 10 s limit: a wait that missed the earlier exit would lose the
        // race and the body would answer -1.
        auto outcome = co_await (child.wait() || limit.async_wait(asio::use_awaitable));
        if (outcome.index() != 0) co_return -1;
        // -2 marks an ending with no exit code, which also fails the check against 0.
        co_return std::get<0>(outcome)->code().value_or(-2);
    };
    EXPECT_EQ(run(body()), 0);
}

// Descriptor numbers are reused as children come and go, and the reactor may still hold news of
// a closed one: a wait ends only when its own child has.
TEST_F(ChildProcessTest, OtherChildrenComingAndGoingNeverEndAWait) {
    // Eight loops of 30 rounds each start 240 sleepers of 60 s; no sleeper can end in 20 ms, so
    // any wait that finishes first ended early.
    std::atomic<int> ended_early{0};
    std::vector<TaskHandle> loops;
    for (int i = 0; i < 8; ++i) {
        auto loop = [](std::atomic<int>& early) -> Task<void> {
            auto ex = co_await asio::this_coro::executor;
            for (int round = 0; round < 30; ++round) {
                ChildCommand sleeper = hidden_command("/bin/sleep");
                sleeper.args = {"60"};
                ChildProcess child = ChildProcess::spawn(ex, sleeper).value();
                asio::steady_timer a_while(ex, 20ms);
                auto outcome = co_await (child.wait() || a_while.async_wait(asio::use_awaitable));
                // Index 0 means `child.wait()` won the race against the timer.
                if (outcome.index() == 0) ++early;
                // Leaving the round kills the sleeper and closes its descriptors at once.
            }
        };
        loops.push_back(spawn_task(rt, loop(ended_early)));
    }
    for (auto& t : loops) t.join_blocking();
    EXPECT_EQ(ended_early.load(), 0);
}

TEST_F(ChildProcessTest, TryWaitReapsOnlyAnExitedChild) {
    ChildCommand sleeper = hidden_command("/bin/sleep");
    sleeper.args = {"30"};
    auto spawned = ChildProcess::spawn(rt.executor(), sleeper);
    ChildProcess child = std::move(spawned).value();
    // An empty answer while the sleeper still runs; nothing is reaped.
    EXPECT_FALSE(child.try_wait());
    ASSERT_TRUE(child.signal_group(SIGTERM));
    std::optional<ExitStatus> status;
    // Polls up to 500 times 10 ms, about 5 s, for the SIGTERM to take effect.
    for (int i = 0; i < 500 && !status; ++i) {
        std::this_thread::sleep_for(10ms);
        status = child.try_wait();
    }
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal(), SIGTERM);
}

// ---- run_tool ----

TEST_F(ChildProcessTest, RunToolCollectsOutputOfAnyLength) {
    auto body = [&]() -> Task<void> {
        // 300 KB on each stream, interleaved: neither pipe may stall the other.
        auto out = co_await run_tool(shell("i=0; while [ $i -lt 3000 ]; do "
                                           "echo 'out line of some length to fill the pipe buffer quickly.......'; "
                                           "echo 'err line of some length to fill the pipe buffer quickly.......' >&2; "
                                           "i=$((i+1)); done; exit 7"),
                                     30s);
        EXPECT_TRUE(out.ok());
        EXPECT_EQ(out->status.code(), 7);
        // Each echoed line is 62 characters and a newline, so each stream must hold 3000 × 63 =
        // 189000 bytes.
        const std::size_t line = std::string("out line of some length to fill the pipe buffer quickly.......\n").size();
        EXPECT_EQ(out->stdout_text.size(), 3000u * line);
        EXPECT_EQ(out->stderr_text.size(), 3000u * line);
    };
    run(body());
}

TEST_F(ChildProcessTest, RunToolTimeLimitKillsTheChild) {
    testing::TempDir dir("run-tool-limit");
    const auto pid_file = dir.path() / "pid";
    auto body = [&]() -> Task<void> {
        // `exec` makes the sleeper take the shell's pid, so the pid written to the file is the
        // process the time limit must kill.
        auto out = co_await run_tool(shell("echo $$ > '" + pid_file.string() + "'; exec sleep 30"), 300ms);
        EXPECT_FALSE(out.ok());
        if (!out) {
            // The limit is 300 ms, yet the text names 1 second.
            EXPECT_EQ(out.error().display(), "External process failed: sh did not finish within 1 second");
        }
    };
    run(body());
    pid_t pid = 0;
    std::ifstream(pid_file) >> pid;
    ASSERT_GT(pid, 0);
    EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped before the answer
}

TEST_F(ChildProcessTest, RunToolCancelKillsTheChildAndAnswersCanceled) {
    testing::TempDir dir("run-tool-cancel");
    const auto pid_file = dir.path() / "pid";
    Signal cancel(rt.executor());
    auto body = [&]() -> Task<void> {
        // No time limit, so only the signal can end the run.
        auto out = co_await run_tool(shell("echo $$ > '" + pid_file.string() + "'; exec sleep 30"), std::nullopt, cancel);
        EXPECT_FALSE(out.ok());
        if (!out) {
            EXPECT_EQ(out.error().display(), "The requested operation was canceled");
        }
    };
    // Cancel only once the child is known to run, however slowly the machine starts it.
    std::thread firer([&] {
        // Polls the pid file up to 1000 times 10 ms, about 10 s, and fires even if no pid ever
        // appears.
        for (int i = 0; i < 1000; ++i) {
            pid_t written = 0;
            std::ifstream(pid_file) >> written;
            if (written > 0) break;
            std::this_thread::sleep_for(10ms);
        }
        cancel.fire();
    });
    run(body());
    firer.join();
    pid_t pid = 0;
    std::ifstream(pid_file) >> pid;
    ASSERT_GT(pid, 0);
    // The process that wrote its pid must be dead and reaped by the time `run_tool` has answered.
    EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(ChildProcessTest, RunToolWithAFiredSignalStartsNothing) {
    Signal cancel(rt.executor());
    // Fired before the call, so `run_tool` must answer Canceled without starting a child.
    cancel.fire();
    auto body = [&]() -> Task<void> {
        auto out = co_await run_tool(shell("exit 0"), 1s, cancel);
        EXPECT_EQ(out.error().kind(), ErrorKind::Canceled);
    };
    run(body());
}

TEST_F(ChildProcessTest, RunToolStartFailureIsIo) {
    auto body = [&]() -> Task<void> {
        auto out = co_await run_tool(hidden_command("/nonexistent/tool"), 1s);
        EXPECT_EQ(out.error().display(), "I/O error: No such file or directory (os error 2)");
    };
    run(body());
}

TEST_F(ChildProcessTest, ManyConcurrentLaunchesFromSeveralThreads) {
    // The first launch creates the runtime's reactor descriptors; count after it.
    auto warm_up = []() -> Task<void> { co_await run_tool(hidden_command("/bin/true"), 10s); };
    run(warm_up());
    const auto fds_before = testing::open_descriptor_count();
    std::atomic<int> good{0};
    constexpr int kTasks = 200;
    std::vector<TaskHandle> tasks;
    for (int i = 0; i < kTasks; ++i) {
        auto one = [](int n, std::atomic<int>& ok) -> Task<void> {
            ChildCommand echo = hidden_command("/bin/sh");
            // With `sh -c`, the word after the script becomes $0 and the next one $1, so each task
            // echoes its own number on stdout and "e" plus that number on stderr.
            echo.args = {"-c", "echo $1; echo e$1 >&2", "sh", std::to_string(n)};
            auto out = co_await run_tool(echo, 60s);
            if (out && out->status.success() && out->stdout_text == std::to_string(n) + "\n" &&
                out->stderr_text == "e" + std::to_string(n) + "\n") {
                ++ok;
            }
        };
        tasks.push_back(spawn_task(rt, one(i, good)));
    }
    for (auto& t : tasks) t.join_blocking();
    EXPECT_EQ(good.load(), kTasks);
    // Two hundred runs must close every pipe and process descriptor they opened.
    EXPECT_EQ(testing::open_descriptor_count(), fds_before);
}

TEST_F(ChildProcessTest, RunToolBlockingCollectsAndLimits) {
    // The blocking form runs without a coroutine and returns the same output and status.
    auto out = run_tool_blocking(shell("echo version 1.2; echo warn >&2; exit 2"), 10s);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->stdout_text, "version 1.2\n");
    EXPECT_EQ(out->stderr_text, "warn\n");
    EXPECT_EQ(out->status.code(), 2);

    const auto started = std::chrono::steady_clock::now();
    // Waiting on standard input, which is /dev/null: ends at once. Then a real hang.
    auto hang = run_tool_blocking(shell("cat; sleep 30 & wait"), 200ms);
    ASSERT_FALSE(hang.ok());
    EXPECT_EQ(hang.error().display(), "External process failed: sh did not finish within 1 second");
    // Twenty seconds is well under the sleeper's 30 s, so passing shows the limit ended the run
    // rather than the sleeper.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

// ---- the program dying ----

// Run only as the helper process of the test below: starts a sleeper through the layer,
// reports its pid and waits to be killed.
TEST(ChildProcessHelper, HoldsAChildUntilKilled) {
    // Without the variable, which the test below sets only for the process it starts, a normal run
    // skips this test.
    if (std::getenv("TARVO_CHILD_HELPER") == nullptr) GTEST_SKIP() << "helper of NoChildSurvivesTheProgramBeingKilled";
    Runtime rt(2);
    std::vector<ChildProcess> children;
    auto start = [&]() -> Task<void> {
        for (int i = 0; i < 3; ++i) {
            ChildCommand sleeper = hidden_command("/bin/sleep");
            sleeper.args = {"60"};
            auto spawned = ChildProcess::spawn(co_await asio::this_coro::executor, sleeper);
            children.push_back(std::move(spawned).value());
        }
    };
    block_on(rt.new_strand(), start());
    for (auto& c : children) std::printf("child %d\n", static_cast<int>(c.pid()));
    std::fflush(stdout);
    // Sleeps as long as the sleepers live, so it is still running when the test below kills it.
    std::this_thread::sleep_for(60s);
}

TEST_F(ChildProcessTest, NoChildSurvivesTheProgramBeingKilled) {
    ::setenv("TARVO_CHILD_HELPER", "1", 1);
    // Starts this same test binary again, with a filter that runs only the helper test.
    ChildCommand helper = hidden_command(std::filesystem::read_symlink("/proc/self/exe"));
    helper.args = {"--gtest_filter=ChildProcessHelper.HoldsAChildUntilKilled"};
    auto spawned = ChildProcess::spawn(rt.executor(), helper);
    ::unsetenv("TARVO_CHILD_HELPER");
    ASSERT_TRUE(spawned.ok());
    ChildProcess process = std::move(spawned).value();
    auto body = [&]() -> Task<std::vector<pid_t>> {
        std::vector<pid_t> pids;
        while (pids.size() < 3) {
            auto line = co_await process.stdout_pipe()->read_line();
            if (!line || !line->has_value()) break;
            // Only lines that begin with "child " are kept; the pid follows at the seventh
            // character, so other output from the test framework is skipped.
            if ((*line)->rfind("child ", 0) == 0) pids.push_back(std::stoi((*line)->substr(6)));
        }
        co_return pids;
    };
    const auto pids = run(body());
    ASSERT_EQ(pids.size(), 3u);
    for (pid_t p : pids) EXPECT_FALSE(process_gone(p));
    // SIGKILL the helper alone (not its group): its children must die on their own.
    ASSERT_EQ(::kill(process.pid(), SIGKILL), 0);
    // Nothing in this test signals the sleepers, so each must end because its parent died.
    for (pid_t p : pids) EXPECT_TRUE(wait_until_gone(p)) << p;
}

}  // namespace
}  // namespace tarvo
