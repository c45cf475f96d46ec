#include "master/master_ffmpeg.hpp"

#include "logs_and_paths/project_log.hpp"
#include "master/master_progress.hpp"
#include "model/unicode.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>

// g++ 12 mistakes Asio's recycling frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarvo {

using namespace asio::experimental::awaitable_operators;

namespace {

// How long a killed run's progress reader may take to drain what FFmpeg wrote before it is
// silenced. The kill closes its pipe, so it normally ends at once.
constexpr std::chrono::seconds kReaderGrace{2};

struct Exited {
    std::optional<ExitStatus> status;
    std::optional<AppError> error;
};

Task<Exited> exit_of(ChildProcess& child) {
    auto waited = co_await child.wait();
    Exited exited;
    if (waited.ok()) exited.status = *waited;
    else exited.error = std::move(waited).error();
    co_return exited;
}

// The child's exit status, or Canceled once the signal fired (the child then killed and
// reaped), or Io when waiting failed.
Task<Result<ExitStatus>> exit_or_cancel(ChildProcess& child, const Signal& cancel) {
    auto winner = co_await (exit_of(child) || cancel.wait());
    if (winner.index() == 1) {
        child.kill();
        (void)co_await child.wait();
        co_return AppError::canceled();
    }
    Exited exited = std::get<0>(std::move(winner));
    if (exited.error) co_return std::move(*exited.error);
    co_return *exited.status;
}

Task<void> expiry(asio::steady_timer& timer) {
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
}

// Waits for the task at most `limit`.
Task<void> join_within(const TaskHandle& task, std::chrono::steady_clock::duration limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    (void)co_await (task.join() || expiry(timer));
}

Task<void> collect_diagnostics(PipeReader pipe, std::shared_ptr<std::string> text) {
    auto read = co_await read_master_diagnostics(std::move(pipe));
    if (read.ok()) *text = std::move(read).value();
}

}  // namespace

std::string last_diagnostics_line(std::string_view diagnostics, std::string_view fallback) {
    std::size_t end = diagnostics.size();
    while (end > 0) {
        std::size_t start = diagnostics.rfind('\n', end - 1);
        start = start == std::string_view::npos ? 0 : start + 1;
        std::string_view line = diagnostics.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!trim_white_space(line).empty()) return redact_urls(line);
        end = start == 0 ? 0 : start - 1;
    }
    return std::string(fallback);
}

Task<Result<std::string>> read_master_diagnostics(PipeReader diagnostics) {
    TARVO_CO_TRY(std::string bytes, co_await diagnostics.read_all());
    co_return utf8_lossy(bytes);
}

Task<Status> run_master_ffmpeg(MasterRun run, Signal cancel) {
    ChildCommand command = hidden_command(run.ffmpeg);
    command.args = master_ffmpeg_arguments(run.manifest, run.output, run.stream_copy, run.frame);
    command.stdin_mode = StdinMode::Null;
    command.stdout_mode = OutputMode::Pipe;
    command.stderr_mode = OutputMode::Pipe;

    const Executor ex = co_await asio::this_coro::executor;
    TARVO_CO_TRY(ChildProcess child, ChildProcess::spawn(ex, command));
    std::optional<PipeReader> output = child.take_stdout();
    if (!output) co_return AppError::process("Could not read master progress");
    std::optional<PipeReader> diagnostics = child.take_stderr();
    if (!diagnostics) co_return AppError::process("Could not read master diagnostics");

    Runtime& runtime = run.app.runtime();
    const auto gate = std::make_shared<ProgressGate>();
    auto progress_body = read_master_progress(std::move(*output), run.app, run.database_path, run.master_id,
                                              run.project_id, run.total_ms, gate);
    const TaskHandle progress = spawn_task(runtime, std::move(progress_body), "master progress reader");
    const auto diagnostics_text = std::make_shared<std::string>();
    auto diagnostics_body = collect_diagnostics(std::move(*diagnostics), diagnostics_text);
    const TaskHandle diagnostics_reader = spawn_task(runtime, std::move(diagnostics_body), "master diagnostics reader");

    Result<ExitStatus> exited = co_await exit_or_cancel(child, cancel);
    if (!exited.ok()) {
        co_await join_within(progress, kReaderGrace);
        gate->close();
        co_return std::move(exited).error();
    }
    co_await progress.join();
    co_await diagnostics_reader.join();
    if (exited->success()) co_return ok_status();
    co_return AppError::process(last_diagnostics_line(*diagnostics_text, "FFmpeg master export failed"));
}

}  // namespace tarvo
