#include "test_hooks.hpp"

#include "lib/app_handle.hpp"
#include "lib/app_state.hpp"
#include "lib/command_args.hpp"
#include "tools/child_registry.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <optional>

// Passed to posix_spawnp so the child gets the driver's environment.
extern char** environ;

namespace tarvo::driver {
namespace {

using nlohmann::json;

// A delay of zero or less returns at once without creating a timer.
Task<void> sleep_ms(std::int64_t ms) {
    if (ms <= 0) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await timer.async_wait(asio::use_awaitable);
}

// A `sleep` in its own process group with no inherited output, so the test's reader of the
// driver's output still sees its end.
std::optional<pid_t> spawn_sleeper() {
    // Spawning in process group 0 makes the child the leader of a new group whose id equals its
    // pid. kill_sleeper relies on that when it signals -pid.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    // Descriptors 0 to 2 point at /dev/null, so the child holds no copy of the driver's pipes.
    for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addopen(&files, fd, "/dev/null", O_RDWR, 0);
    char arg0[] = "sleep";
    char arg1[] = "600";
    char* argv[] = {arg0, arg1, nullptr};
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "sleep", &files, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::nullopt;
    // Tracked only after a successful spawn, and under its pid, which is also its group id.
    track_child_process_group(pid);
    return pid;
}

void kill_sleeper(pid_t pid) {
    ::kill(-pid, SIGKILL);
    // After the group is killed it is untracked, and waitpid reaps the child so no zombie remains.
    untrack_child_process_group(pid);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

void emit_phase(const AppHandle& app, const std::string& kind, const std::string& id, std::string_view phase) {
    json payload = {{"kind", kind}, {"id", id}, {"phase", phase}};
    (void)emit_event(app, "test-job", payload.dump());
}

Task<void> job_body(AppHandle app, std::string kind, std::string id, Signal cancel, std::optional<pid_t> child,
                    bool ignore_cancel, std::int64_t end_delay_ms) {
    // Phases go out in order: "started", "signalled" after the cancel signal, then "ended" after
    // end_delay_ms and killing any child.
    emit_phase(app, kind, id, "started");
    // Nothing fires this signal, so a job told to ignore cancel stays at "started" and never
    // reports the later phases.
    if (ignore_cancel) {
        Signal never(co_await asio::this_coro::executor);
        co_await never.wait();
    }
    co_await cancel.wait();
    emit_phase(app, kind, id, "signalled");
    co_await sleep_ms(end_delay_ms);
    if (child) kill_sleeper(*child);
    emit_phase(app, kind, id, "ended");
}

struct SpawnRequest {
    std::string kind;
    std::string id;
    bool child = false;
    bool ignore_cancel = false;
    // delay_ms runs before admission, insert_delay_ms between starting the job and storing it, and
    // end_delay_ms between the signal and the end.
    std::int64_t delay_ms = 0;
    std::int64_t insert_delay_ms = 0;
    std::int64_t end_delay_ms = 0;
    // "start": the job asks to start only once exit has begun; "store": it starts at once
    // and is stored only once exit has begun.
    std::string wait_for_exit;
};

// Polls every 5 ms until the exit gate reports closed.
Task<void> exit_begun(const ExitGate& gate) {
    while (!gate.closed()) co_await sleep_ms(5);
}

Task<CommandResult> spawn_job(AppHandle app, SpawnRequest request) {
    AppState& state = app.state();
    co_await sleep_ms(request.delay_ms);
    if (request.wait_for_exit == "start") co_await exit_begun(*state.exit_gate);
    // Admission is checked before anything starts, so a job refused here never spawns a child or
    // emits events.
    TARVO_CO_CHECK(state.exit_gate->admit());

    std::optional<pid_t> child;
    if (request.child) {
        child = spawn_sleeper();
        if (!child) co_return AppError::other("could not start the stand-in child process");
    }
    Signal cancel(app.runtime().executor());
    TaskHandle task = spawn_task(app.runtime(),
                                 job_body(app, request.kind, request.id, cancel, child, request.ignore_cancel,
                                          request.end_delay_ms),
                                 "test job");
    co_await sleep_ms(request.insert_delay_ms);
    if (request.wait_for_exit == "store") co_await exit_begun(*state.exit_gate);

    if (request.kind == "recording") {
        // Admission is checked again while the slot is locked, since exit may have begun during
        // the insert delay. On refusal, the job already running is signalled so it ends.
        auto slot = co_await state.recording.job->lock();
        if (auto admitted = state.exit_gate->admit(); !admitted.ok()) {
            cancel.fire();
            co_return std::move(admitted).error();
        }
        slot->emplace(RecordingJob{request.id, cancel, task});
    } else {
        // Any kind other than "recording" and "export" is "master", because run_test_hook has
        // already refused all other kinds.
        const auto& map = request.kind == "export" ? state.export_jobs : state.master_jobs;
        JobHandle job{cancel, task};
        Status stored = co_await map.insert(request.id, std::move(job));
        if (!stored.ok()) {
            // The refused job was signalled; let it finish before answering, so that its
            // last events come before the answer and nothing of it outlives the exit.
            co_await task.join();
            co_return std::move(stored).error();
        }
    }
    // Answers {"childPid": pid} when a child was spawned, and {"childPid": null} otherwise.
    co_return JsonText{json{{"childPid", child ? json(*child) : json(nullptr)}}.dump()};
}

template <typename Guarded>
Task<void> hold(AppHandle app, Guarded& guarded, std::string slot, std::int64_t ms, CommandReply reply) {
    // The answer is sent only after the lock is taken, so the test knows it is held before sending
    // calls that will wait on it.
    auto locked = co_await guarded.lock();
    reply(CommandAnswer{true, "{\"held\":true}"});
    co_await sleep_ms(ms);
    // Announced while still held, so that it comes before anything the waiters answer.
    (void)emit_event(app, "test-lock-released", json{{"slot", slot}}.dump());
    locked.unlock();
}

// Turns the body's result into one answer: the value's text on success, or the error's IPC form.
Task<void> answer(Task<CommandResult> body, CommandReply reply) {
    CommandResult result = co_await std::move(body);
    if (result.ok()) {
        reply(CommandAnswer{true, result.value().text});
    } else {
        reply(CommandAnswer{false, error_to_ipc_value(result.error())});
    }
}

}  // namespace

bool is_test_hook(std::string_view command) { return command.starts_with("test:"); }

void run_test_hook(App& app, std::string_view command, const json& args, CommandReply reply) {
    const AppHandle& handle = app.handle();
    auto fail = [&reply](std::string text) { reply(CommandAnswer{false, error_to_ipc_value(AppError::other(std::move(text)))}); };
    // args.at throws for a missing key and get throws for a wrong type. Both are caught below and
    // answered as "bad arguments".
    try {
        if (command == "test:spawn_job") {
            SpawnRequest request;
            request.kind = args.at("kind").get<std::string>();
            request.id = args.at("id").get<std::string>();
            request.child = args.value("child", false);
            request.ignore_cancel = args.value("ignoreCancel", false);
            request.delay_ms = args.value("delayMs", std::int64_t{0});
            request.insert_delay_ms = args.value("insertDelayMs", std::int64_t{0});
            request.end_delay_ms = args.value("endDelayMs", std::int64_t{0});
            request.wait_for_exit = args.value("waitForExit", std::string());
            // Kinds are checked before spawning, so an unknown kind is answered at once and no
            // task is started.
            if (request.kind != "recording" && request.kind != "export" && request.kind != "master") {
                return fail("unknown job kind " + request.kind);
            }
            // The job runs detached on a strand of its own, and answer calls reply once the job is
            // stored or refused.
            asio::co_spawn(app.runtime().new_strand(), answer(spawn_job(handle, std::move(request)), std::move(reply)),
                           asio::detached);
            return;
        }
        if (command == "test:hold_lock") {
            std::string slot = args.at("slot").get<std::string>();
            std::int64_t ms = args.value("ms", std::int64_t{0});
            AppState& state = app.state();
            auto ex = app.runtime().new_strand();
            // Each slot name maps to one lock of the state; an unknown name fails without spawning
            // anything.
            if (slot == "project") {
                asio::co_spawn(ex, hold(handle, state.project, slot, ms, std::move(reply)), asio::detached);
            } else if (slot == "manual_clip_start") {
                asio::co_spawn(ex, hold(handle, state.manual_clip_start, slot, ms, std::move(reply)), asio::detached);
            } else if (slot == "recording") {
                asio::co_spawn(ex, hold(handle, *state.recording.job, slot, ms, std::move(reply)), asio::detached);
            } else if (slot == "export_jobs") {
                asio::co_spawn(ex, hold(handle, *state.export_jobs.jobs, slot, ms, std::move(reply)), asio::detached);
            } else if (slot == "master_jobs") {
                asio::co_spawn(ex, hold(handle, *state.master_jobs.jobs, slot, ms, std::move(reply)), asio::detached);
            } else {
                fail("unknown slot " + slot);
            }
            return;
        }
        if (command == "test:hold_placed_full_recording") {
            AppHandle app_handle = handle;
            // The armed callback announces "test-held" when the hold is reached, and
            // test:release_placed_full_recording lets it go on.
            app.state().master_placed_hold->arm([app_handle] {
                (void)emit_event(app_handle, "test-held", json{{"step", "placed_full_recording"}}.dump());
            });
            reply(CommandAnswer{true, "{\"armed\":true}"});
            return;
        }
        if (command == "test:release_placed_full_recording") {
            app.state().master_placed_hold->release();
            reply(CommandAnswer{true, "{\"released\":true}"});
            return;
        }
        // Reached only by a "test:" name that matches no branch above.
        fail(fmt::format("Command {} not found", command));
    } catch (const std::exception& e) {
        fail(fmt::format("bad arguments for {}: {}", command, e.what()));
    }
}

}  // namespace tarvo::driver
