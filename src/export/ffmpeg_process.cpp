/*
 * Implements the FFmpeg-run helpers the media jobs share: a cancellable wait that races the
 * child's exit against a signal on a strand of its own, reading the child's standard error to its
 * end, and pulling error text out of that output. The wait first polls both conditions in a random
 * order, then awaits whichever completes, then polls again, so a pair that is ready together is
 * decided the same way. The collected diagnostics feed last_diagnostic_line,
 * reports_file_too_large and unreadable_concat_entry, which only scan the text.
 */
#include "export/ffmpeg_process.hpp"

#include "logs_and_paths/project_log.hpp"
#include "model/unicode.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include <random>

namespace tarvo {

using namespace asio::experimental::awaitable_operators;

namespace {

// The race's branches must be default-constructible, so errors travel beside the values.
struct WaitOutcome {
    bool canceled = false;
    std::optional<ExitStatus> status;
    std::optional<AppError> error;
};

// One engine per thread, seeded once from random_device, so concurrent races never share generator
// state; the lowest bit chooses which condition is tested first.
bool coin_flip() {
    thread_local std::minstd_rand engine{std::random_device{}()};
    return (engine() & 1u) != 0;
}

// Tests the two conditions in a random order; the first one ready decides.
std::optional<WaitOutcome> poll_in_random_order(ChildProcess& child, const Signal& cancel) {
    auto signal_ready = [&]() -> std::optional<WaitOutcome> {
        if (!cancel.fired()) return std::nullopt;
        WaitOutcome outcome;
        outcome.canceled = true;
        return outcome;
    };
    auto child_ready = [&]() -> std::optional<WaitOutcome> {
        // try_wait does not block; none means the child is still running.
        std::optional<ExitStatus> status = child.try_wait();
        if (!status) return std::nullopt;
        WaitOutcome outcome;
        outcome.status = *status;
        return outcome;
    };
    if (coin_flip()) {
        if (auto decided = signal_ready()) return decided;
        return child_ready();
    }
    if (auto decided = child_ready()) return decided;
    return signal_ready();
}

// A failed wait is carried in error rather than returned as a failed result, so this branch still
// yields a WaitOutcome for the race.
Task<WaitOutcome> exit_of(ChildProcess& child) {
    auto waited = co_await child.wait();
    WaitOutcome outcome;
    if (waited) outcome.status = *waited;
    else outcome.error = std::move(waited).error();
    co_return outcome;
}

Task<WaitOutcome> race_on_strand(ChildProcess& child, Signal cancel) {
    if (auto decided = poll_in_random_order(child, cancel)) co_return std::move(*decided);
    // The || operator resumes with a variant whose index 0 holds exit_of's outcome and index 1 the
    // signal's, and it cancels the branch that lost.
    auto winner = co_await (exit_of(child) || cancel.wait());
    // Both may be ready by now: decide between them as at the start.
    if (auto decided = poll_in_random_order(child, cancel)) co_return std::move(*decided);
    if (winner.index() == 0) co_return std::move(std::get<0>(winner));
    // Index 1: the signal's wait finished first.
    WaitOutcome canceled;
    canceled.canceled = true;
    co_return canceled;
}

}  // namespace

Task<Result<ExitStatus>> wait_or_cancel(ChildProcess& child, Signal cancel) {
    auto ex = co_await asio::this_coro::executor;
    auto race = race_on_strand(child, std::move(cancel));
    // Running the race on a new strand serialises its branches and polls, whatever executor the
    // caller is on.
    WaitOutcome outcome = co_await asio::co_spawn(asio::make_strand(ex), std::move(race), asio::use_awaitable);
    if (outcome.canceled) {
        // The child is killed and then waited for again so that it is reaped before Canceled is
        // returned.
        child.kill();
        auto reaped = co_await child.wait();
        (void)reaped;  // an error while ending the child changes nothing
        co_return AppError::canceled();
    }
    // exit_of sets exactly one of status and error, and the polls set status or canceled, so
    // status is present here.
    if (outcome.error) co_return std::move(*outcome.error);
    co_return *outcome.status;
}

Status map_emit_error(const Status& sent) {
    // Any failure loses its kind and keeps only its display text, under Other.
    if (sent.ok()) return ok_status();
    return AppError::other(sent.error().display());
}

Task<Result<std::string>> read_ffmpeg_diagnostics(PipeReader pipe) {
    std::string bytes;
    std::string chunk(8192, '\0');
    while (true) {
        auto got = co_await pipe.read_some(asio::buffer(chunk));
        if (!got) co_return std::move(got).error();
        // A zero-byte read means end of stream; a read error discards everything gathered so far.
        if (*got == 0) break;
        bytes.append(chunk.data(), *got);
    }
    // Decoding once at the end keeps a multi-byte sequence that was split across two 8192-byte
    // reads whole.
    co_return utf8_lossy(bytes);
}

std::optional<std::string> last_diagnostic_line(std::string_view diagnostics) {
    std::string_view rest = diagnostics;
    // One trailing newline is dropped so that it does not count as an empty last line. E.g.
    // "a\nb\n\n" becomes "a\nb\n"; the empty line after index 3 is skipped, and "b" is returned.
    if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
    while (true) {
        const std::size_t cut = rest.rfind('\n');
        std::string_view line = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!trim_white_space(line).empty()) return redact_urls(line);
        // The first line has been checked, and no line held anything but white space.
        if (cut == std::string_view::npos) return std::nullopt;
        rest = rest.substr(0, cut);
    }
}

bool reports_file_too_large(std::string_view diagnostics) {
    // FFmpeg prints the system's own text for EFBIG after the failed write ("Error writing
    // trailer of out.mp4: File too large"); it sets no locale, so the text is always this one.
    return diagnostics.find(": File too large") != std::string_view::npos;
}

std::optional<std::string> unreadable_concat_entry(std::string_view diagnostics) {
    constexpr std::string_view kMarker = "Impossible to open '";
    const std::size_t at = diagnostics.find(kMarker);
    // Only the first such line in the diagnostics is reported.
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view line = diagnostics.substr(at + kMarker.size());
    line = line.substr(0, line.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A quote inside the path is printed as it is: the name ends at the line's last quote.
    const std::size_t quote = line.rfind('\'');
    // E.g. "a/it's.ts'" is cut at its last quote to give "a/it's.ts"; with no closing quote, the
    // rest of the line is kept whole.
    if (quote != std::string_view::npos) line = line.substr(0, quote);
    return std::string(line);
}

AppError unreadable_source_error(const std::filesystem::path& root_dir, std::string_view entry) {
    namespace fs = std::filesystem;
    const fs::path file(entry);
    std::error_code ec;
    // When the root cannot be canonicalised, the entry is named by its full path.
    const fs::path root = fs::canonical(root_dir, ec);
    std::string name = utf8_lossy(file.string());
    if (!ec) {
        const fs::path relative = file.lexically_relative(root);
        // An empty relative path (for example, a different root) or one starting with ".." means
        // the entry is outside the project, so the full name stays. E.g. root /p and entry
        // /p/segments/1.ts give segments/1.ts.
        if (!relative.empty() && *relative.begin() != "..") name = utf8_lossy(relative.generic_string());
    }
    return AppError::validation(fmt::format("Source segment {} could not be read", name));
}

}  // namespace tarvo
