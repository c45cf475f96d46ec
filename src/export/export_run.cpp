/*
 * Runs one FFmpeg export process and turns its output into progress events and an outcome. The
 * child's standard output feeds a reader that parses out_time_us lines into capped progress
 * fractions, while a second reader collects its standard error into a shared box.
 * run_export_ffmpeg waits for exit or cancellation, then joins the readers before judging the
 * result, so progress events come before whatever the job reports next. The diagnostics then
 * decide the error: an unreadable concat entry first, then a file-size limit, then FFmpeg's last
 * line.
 */
#include "export/export_run.hpp"

#include "export/ffmpeg_process.hpp"
#include "export/media_tools.hpp"
#include "model/json_record.hpp"
#include "model/records.hpp"
#include "model/unicode.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <memory>

// g++ 12 mistakes Asio's recycling frame allocator for a mismatched new/delete pair in the
// ramps of the coroutines below.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarvo {

namespace fs = std::filesystem;

namespace {

// A U+FFFD from decode_utf8 that is not the literal three bytes EF BF BD counts as a decoding
// failure, while an encoded replacement character passes.
bool valid_utf8(std::string_view text) {
    while (!text.empty()) {
        const Utf8Char c = decode_utf8(text);
        if (c.code_point == U'\uFFFD' && !(c.length == 3 && text.substr(0, 3) == "\xEF\xBF\xBD")) return false;
        text.remove_prefix(c.length);
    }
    return true;
}

// What a reader task hands back once it has ended.
template <typename T>
struct ReaderBox {
    // Stays empty until the diagnostics task stores its text; it is shared so that the caller can
    // read it after joining that task.
    std::optional<T> outcome;
};

}  // namespace

Status emit_export_progress(const AppHandle& app, std::string_view export_id, std::string_view clip_id,
                            std::string_view status, double progress, std::optional<std::string> output_path,
                            std::optional<std::string> error) {
    ExportProgress payload;
    payload.export_id = std::string(export_id);
    payload.clip_id = std::string(clip_id);
    payload.status = std::string(status);
    payload.progress = progress;
    payload.output_path = std::move(output_path);
    payload.error = std::move(error);
    return map_emit_error(emit_event(app, export_events::kProgress, json::to_json(payload)));
}

// Turns one progress line such as "out_time_us=1500000" into 1500000; another key, an empty value,
// "N/A" or digits beyond int64 give nothing.
std::optional<std::int64_t> parse_out_time_us(std::string_view line) {
    constexpr std::string_view kKey = "out_time_us=";
    if (line.size() < kKey.size() || line.substr(0, kKey.size()) != kKey) return std::nullopt;
    std::string_view value = line.substr(kKey.size());
    bool negative = false;
    if (!value.empty() && (value.front() == '+' || value.front() == '-')) {
        negative = value.front() == '-';
        value.remove_prefix(1);
    }
    if (value.empty()) return std::nullopt;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // Parse with the sign so that the most negative value still fits.
    std::string signed_text = (negative ? "-" : "") + std::string(value);
    std::int64_t parsed = 0;
    auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), parsed);
    if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
    return parsed;
}

// Converts to milliseconds and divides: 1500000 us of 3000 ms gives 0.5. Negatives clamp to 0 and
// the top stays at 0.99, leaving 1.0 for the completed event; zero over zero yields NaN, which
// reports 0.
double progress_fraction(std::int64_t out_time_us, std::int64_t media_duration_ms) {
    const double fraction = (static_cast<double>(out_time_us) / 1000.0) / static_cast<double>(media_duration_ms);
    if (std::isnan(fraction)) return 0.0;
    return std::clamp(fraction, 0.0, 0.99);
}

Task<Status> read_export_progress(PipeReader pipe, std::string export_id, std::string clip_id,
                                  std::int64_t media_duration_ms, AppHandle app) {
    while (true) {
        auto line = co_await pipe.read_line();
        // A failed read ends the reader with its error; an empty optional on the next line means
        // the pipe closed.
        if (!line) co_return std::move(line).error();
        if (!*line) co_return ok_status();
        // One line that is not valid UTF-8 stops all further progress.
        if (!valid_utf8(**line)) co_return AppError::io_message("stream did not contain valid UTF-8");
        std::optional<std::int64_t> us = parse_out_time_us(**line);
        if (!us) continue;
        // A failed emit also ends the reader early.
        TARVO_CO_CHECK(emit_export_progress(app, export_id, clip_id, export_status::kExporting,
                                            progress_fraction(*us, media_duration_ms), std::nullopt, std::nullopt));
    }
}

namespace {

Task<void> progress_task(PipeReader pipe, std::string export_id, std::string clip_id, std::int64_t duration_ms,
                         AppHandle app) {
    // Its outcome is not used: a reader that stops early only means fewer progress events.
    Status ended = co_await read_export_progress(std::move(pipe), std::move(export_id), std::move(clip_id),
                                                 duration_ms, std::move(app));
    (void)ended;
}

Task<void> diagnostics_task(PipeReader pipe, std::shared_ptr<ReaderBox<std::string>> box) {
    auto text = co_await read_ffmpeg_diagnostics(std::move(pipe));
    // A failed read counts as empty diagnostics.
    box->outcome = text.ok() ? std::move(text).value() : std::string();
}

}  // namespace

Task<Status> run_export_ffmpeg(fs::path ffmpeg, std::vector<std::string> args, std::string export_id,
                               std::string clip_id, std::int64_t media_duration_ms, AppHandle app, Signal cancel,
                               fs::path root_dir) {
    auto ex = co_await asio::this_coro::executor;
    auto spawned = ChildProcess::spawn(ex, media_tool_command(ffmpeg, std::move(args)));
    TARVO_CO_TRY(ChildProcess child, std::move(spawned));

    std::optional<PipeReader> out = child.take_stdout();
    // Both pipes must be present before any reader starts; if either is missing, a process error
    // is returned at once.
    if (!out) co_return AppError::process("Could not read FFmpeg export progress");
    std::optional<PipeReader> err = child.take_stderr();
    if (!err) co_return AppError::process("Could not read FFmpeg export diagnostics");

    auto progress_body = progress_task(std::move(*out), export_id, clip_id, media_duration_ms, app);
    TaskHandle progress = spawn_task(app.runtime(), std::move(progress_body), "export progress reader");
    auto box = std::make_shared<ReaderBox<std::string>>();
    auto diagnostics_body = diagnostics_task(std::move(*err), box);
    TaskHandle diagnostics = spawn_task(app.runtime(), std::move(diagnostics_body), "export diagnostics reader");

    // The child runs while the readers drain its pipes; cancellation or a failed wait comes back
    // as an error.
    Result<ExitStatus> waited = co_await wait_or_cancel(child, std::move(cancel));
    if (!waited.ok()) {
        // The child is ended (a no-op once reaped), so its output closes and the progress
        // reader's last event goes out before whatever the job reports next.
        child.kill();
        co_await progress.join();
        co_return std::move(waited).error();
    }
    const ExitStatus status = *waited;
    // Both readers are joined before the box is read, since the diagnostics task fills it only as
    // it ends.
    co_await progress.join();
    co_await diagnostics.join();
    const std::string text = box->outcome.value_or(std::string());
    // This is checked before the exit status, so an unreadable source fails the export even when
    // FFmpeg exits successfully.
    if (auto entry = unreadable_concat_entry(text)) co_return unreadable_source_error(root_dir, *entry);
    if (status.success()) co_return ok_status();
    // The output grew past what its disk may hold: the job names the file's folder.
    if (reports_file_too_large(text)) co_return AppError::io_errno(EFBIG);

    // FFmpeg's last diagnostic line becomes the message, or a generic one when standard error held
    // none.
    std::optional<std::string> line = last_diagnostic_line(text);
    co_return AppError::process(line ? *line : std::string("FFmpeg export failed"));
}

}  // namespace tarvo
