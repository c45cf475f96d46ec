#include "master/master_ffmpeg.hpp"

#include "export/ffmpeg_process.hpp"
#include "export/media_tools.hpp"
#include "master/master_progress.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <memory>

// g++ 12 mistakes Asio's recycling frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarvo {

using namespace asio::experimental::awaitable_operators;

namespace {

// How long a killed run's progress reader may take to drain what FFmpeg wrote before it is
// silenced. The kill closes its pipe, so it normally ends at once.
constexpr std::chrono::seconds kReaderGrace{2};

// FFmpeg's concat demuxer opens and probes every entry, allocating and freeing a decoder's
// buffers each time. With glibc's defaults, whether the heap's top is given back after every
// entry and faulted in again for the next depends on exact allocation sizes (the manifest's
// paths among them): in some project folders a 1,000-segment join took several times its
// normal CPU in page faults. Freed heap below the trim threshold stays in the process, and
// blocks below the mapping threshold come from the heap: a trim threshold alone also freezes
// the mapping threshold at 128 KiB, and every larger block is then mapped and unmapped once
// per entry instead.
constexpr std::string_view kHeapTunables =
    "glibc.malloc.trim_threshold=67108864:glibc.malloc.mmap_threshold=33554432";

// GLIBC_TUNABLES for FFmpeg: what this process was given, with the heap settings added.
std::string ffmpeg_tunables() {
    const char* given = std::getenv("GLIBC_TUNABLES");
    std::string value = "GLIBC_TUNABLES=";
    if (given && *given) {
        value += given;
        value += ':';
    }
    value += kHeapTunables;
    return value;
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

// The diagnostics as text, empty when reading them failed.
Task<void> collect_diagnostics(PipeReader pipe, std::shared_ptr<std::string> text) {
    auto read = co_await read_ffmpeg_diagnostics(std::move(pipe));
    if (read.ok()) *text = std::move(read).value();
}

}  // namespace

Task<Status> run_master_ffmpeg(MasterRun run, Signal cancel) {
    ChildCommand command =
        media_tool_command(run.ffmpeg, master_ffmpeg_arguments(run.manifest, run.output, run.stream_copy, run.frame));
    command.environment.push_back(ffmpeg_tunables());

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

    Result<ExitStatus> exited = co_await wait_or_cancel(child, cancel);
    if (!exited.ok()) {
        co_await join_within(progress, kReaderGrace);
        gate->close();
        co_return std::move(exited).error();
    }
    co_await progress.join();
    co_await diagnostics_reader.join();
    if (auto entry = unreadable_concat_entry(*diagnostics_text)) co_return unreadable_source_error(run.root_dir, *entry);
    if (exited->success()) co_return ok_status();
    // The output grew past what its disk may hold: the build names the file's folder.
    if (reports_file_too_large(*diagnostics_text)) co_return AppError::io_errno(EFBIG);
    co_return AppError::process(last_diagnostic_line(*diagnostics_text).value_or("FFmpeg master export failed"));
}

}  // namespace tarvo
