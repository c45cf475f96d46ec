#include "lib/exit_cleanup.hpp"

#include "database/connection.hpp"
#include "export/export_jobs.hpp"
#include "logs_and_paths/logging.hpp"
#include "master/master_jobs.hpp"
#include "recording/cancel_recording.hpp"
#include "tools/child_registry.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tarvo {
namespace {

// How long the exit's last write of kept endings waits for a database another program holds.
constexpr int kExitBusyWaitMs = 1000;

using namespace asio::experimental::awaitable_operators;

// True when the task ended before the deadline. Must run on a strand (the race below).
Task<bool> join_before(const TaskHandle& task, std::chrono::steady_clock::time_point deadline) {
    if (task.finished()) co_return true;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto winner = co_await (task.join() || timer.async_wait(asio::use_awaitable));
    co_return winner.index() == 0;
}

// Every edit that came has taken its project's turn, and every project's turns are done.
Task<void> every_edit_done(const AppState& state) {
    co_await state.edit_arrivals->all_done();
    co_await state.user_edits->all_done();
}

}  // namespace

Task<void> exit_cleanup(const AppState& state, std::chrono::milliseconds recording_grace) {
    state.exit_gate->close();

    TaskHandle recording = co_await cancel_active_recording(state.recording);
    auto deadline = std::chrono::steady_clock::now() + recording_grace;

    std::vector<TaskHandle> exports = co_await cancel_all_exports(state.export_jobs);
    co_await cancel_all_master_exports(state.master_jobs);

    if (recording.valid()) {
        bool ended = co_await join_before(recording, deadline);
        if (!ended) logger_for("tarvo_lib::exit")->warn("The recording did not stop within {} ms of the exit request", recording_grace.count());
    }
    // A canceled export removes its partial file and the empty file that reserved its name in
    // "exports" once FFmpeg is gone; the same grace lets it do so before the process ends.
    // What one that overruns leaves behind is removed when its project is next opened.
    std::size_t overran = 0;
    for (const TaskHandle& task : exports) {
        const bool ended = co_await join_before(task, deadline);
        if (!ended) ++overran;
    }
    if (overran > 0) {
        logger_for("tarvo_lib::exit")
            ->warn("{} clip export(s) did not stop within {} ms of the exit request", overran, recording_grace.count());
    }

    // The user's edits that wait for a database another program holds try once more now, each
    // project's on their own; each one still refused is named in its project's log.
    if (!state.edit_arrivals->idle() || !state.user_edits->idle()) {
        asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
        auto winner = co_await (every_edit_done(state) || timer.async_wait(asio::use_awaitable));
        if (winner.index() != 0) {
            logger_for("tarvo_lib::exit")
                ->warn("edits still waiting for the database {} ms after the exit request", recording_grace.count());
        }
    }

    if (std::size_t killed = kill_tracked_child_processes(); killed > 0) {
        logger_for("tarvo_lib::exit")->warn("Stopped {} child process group(s) still running at exit", killed);
    }
    // The last chance for endings the disk or a busy database could not take while the jobs
    // ran; what is still refused is closed by the project's next opening.
    if (state.unsaved_endings->empty()) co_return;
    // On the blocking pool: each is a write into its project's folder.
    auto write_endings = [&state] {
        const QuickBusyWait quick(kExitBusyWaitMs);
        state.unsaved_endings->write_all_kept();
    };
    co_await run_blocking(state.preview.registry.blocking_pool(), std::move(write_endings));
}

}  // namespace tarvo
