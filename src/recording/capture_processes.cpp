/*
 * Builds the command lines of Streamlink and the FFmpeg HLS segmenter and starts both, then relays
 * Streamlink's output into FFmpeg's input through StreamCopy. The copy coroutine writes
 * StreamCopy's shared State on a relay strand, while the accessors read its atomics from other
 * threads. Each child's standard error is read to its end by a DiagnosticsReader task. That text
 * is appended as one timestamped entry to a project log and cut down to a short summary that
 * leaves out Python warnings. summary() waits for the reader's task, which ends only when the
 * error stream ends.
 */
#include "recording/capture_processes.hpp"

#include "database/segments.hpp"
#include "logs_and_paths/file_writes.hpp"
#include "logs_and_paths/logging.hpp"
#include "logs_and_paths/project_log.hpp"
#include "model/clock.hpp"
#include "model/unicode.hpp"
#include "project/project_paths.hpp"
#include "recording/repeated_media_filter.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>

#include <deque>
#include <regex>

namespace tarvo {

// ---- command lines ----

std::vector<std::string> streamlink_capture_arguments(std::string_view source_url, std::string_view quality) {
    // The source URL and the quality come last, as Streamlink's positional arguments, after the
    // options that bound how often an offline channel is fetched again.
    return {"--stdout",
            "--retry-streams",
            "1",
            "--retry-max",
            std::to_string(kStreamlinkFetchRetries),
            std::string(source_url),
            std::string(quality)};
}

std::vector<std::string> hls_segmenter_arguments(const std::filesystem::path& recording_dir,
                                                 std::int64_t start_number) {
    // The trailing "?" makes each map optional, so a stream without audio or without video still
    // segments. append_list together with -start_number continues the playlist and the file
    // numbering, so a new attempt does not overwrite earlier segment files.
    return {
        "-hide_banner",
        "-loglevel",
        "warning",
        "-y",
        "-fflags",
        "+genpts+discardcorrupt",
        "-i",
        "pipe:0",
        "-map",
        "0:v:0?",
        "-map",
        "0:a:0?",
        "-c",
        "copy",
        "-f",
        "hls",
        "-hls_time",
        "5",
        "-hls_list_size",
        "0",
        "-hls_playlist_type",
        "event",
        "-hls_flags",
        "append_list+independent_segments+program_date_time+temp_file",
        "-start_number",
        std::to_string(start_number),
        "-hls_segment_filename",
        (recording_dir / kSegmentFilePattern).string(),
        (recording_dir / kPlaylistFileName).string(),
    };
}

Result<ChildProcess> spawn_streamlink_capture(Executor ex, const std::filesystem::path& program,
                                              const ActiveProject& project, std::string_view quality) {
    ChildCommand command = hidden_command(program);
    // source_url is the channel's normalized address, stored in the project when it was made.
    command.args = streamlink_capture_arguments(project.project.source_url, quality);
    command.stdin_mode = StdinMode::Null;
    command.stdout_mode = OutputMode::Pipe;
    command.stderr_mode = OutputMode::Pipe;
    return ChildProcess::spawn(std::move(ex), command);
}

Result<ChildProcess> spawn_hls_segmenter(Executor ex, const ActiveProject& project, const ToolPaths& tools) {
    // Checked before the database is read, so a missing FFmpeg is reported as DependencyMissing
    // and not as a database error.
    std::optional<std::filesystem::path> ffmpeg = locate_tool(tools, ToolKind::Ffmpeg);
    if (!ffmpeg) return AppError::dependency_missing("ffmpeg");
    // The first segment number comes from the project's database; if it cannot be read, no process
    // is started.
    TARVO_TRY(std::int64_t next, next_segment_sequence(project.database_path));

    ChildCommand command = hidden_command(*ffmpeg);
    command.args = hls_segmenter_arguments(recording_folder(project.root_dir), next);
    // Standard input is the pipe StreamCopy writes into. Standard output goes nowhere because the
    // segments and the playlist go to files.
    command.stdin_mode = StdinMode::Pipe;
    command.stdout_mode = OutputMode::Null;
    command.stderr_mode = OutputMode::Pipe;
    return ChildProcess::spawn(std::move(ex), command);
}

// ---- the stream copy ----

struct StreamCopy::State {
    // An absent stamp becomes -1, the same value the atomics use for none, because a std::atomic
    // cannot hold an optional.
    State(Executor ex, std::optional<std::uint64_t> recorded, std::shared_ptr<MediaArrival> arrival,
          std::shared_ptr<MissedMedia> missed)
        : strand(std::move(ex)),
          arrival(std::move(arrival)),
          missed(std::move(missed)),
          recorded_up_to(recorded ? static_cast<std::int64_t>(*recorded) : -1) {}
    // The copy coroutine and every emit of `cancel` run on this strand, which keeps them from
    // running at the same time.
    Executor strand;
    // Emitted on the strand only: Asio's cancellation signals are not thread-safe.
    asio::cancellation_signal cancel;
    // Only ever set to true. Each atomic here is read on its own, not as a set with the others, so
    // relaxed order is used.
    std::atomic<bool> delivered{false};
    const std::shared_ptr<MediaArrival> arrival;
    const std::shared_ptr<MissedMedia> missed;
    // Steady-clock nanoseconds; -1 for none.
    std::atomic<std::int64_t> last_ns{-1};
    // Starts from the value given to start and is raised by the copy as media passes; -1 means
    // none.
    std::atomic<std::int64_t> recorded_up_to;
};

namespace {

// A negative count, the -1 used for none, yields no time point.
std::optional<std::chrono::steady_clock::time_point> steady_point(std::int64_t ns) {
    if (ns < 0) return std::nullopt;
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
}

// Each pass reads up to kStreamCopyBufferBytes and feeds them through the filter into `kept`. It
// then checks for skipped footage, writes what was kept, and only after that publishes the
// delivery stamp, the recorded-up-to value and the arrival.
Task<void> copy_stream(std::shared_ptr<StreamCopy::State> state, PipeReader from, PipeWriter to) {
    std::vector<char> buffer(kStreamCopyBufferBytes);
    // Read once: the filter leaves out media stamped up to this value.
    const std::int64_t recorded = state->recorded_up_to.load(std::memory_order_relaxed);
    RepeatedMediaFilter filter(recorded < 0 ? std::nullopt : std::optional<std::uint64_t>(recorded));
    std::string kept;
    // Reserved once (a buffer's worth plus one packet) and cleared on each pass, so its storage is
    // reused.
    kept.reserve(kStreamCopyBufferBytes + kTsPacketBytes);
    // When the latest picture came from Streamlink: a jump ahead in the pictures' time after a
    // silence as long is footage Streamlink skipped.
    std::optional<std::chrono::steady_clock::time_point> last_picture_at;
    bool more = true;
    while (more) {
        // A read error and a zero-byte read both count as the end of Streamlink's output.
        auto read = co_await from.read_some(asio::buffer(buffer));
        const auto arrived = std::chrono::steady_clock::now();
        // Counted before the feed, so a difference afterwards means at least one picture passed in
        // this pass.
        const std::uint64_t pictures_before = filter.pictures_passed();
        kept.clear();
        if (!read.ok() || *read == 0) {
            // finish flushes what the filter still holds into `kept`, which is still written below
            // before the loop ends.
            filter.finish(kept);
            more = false;
        } else {
            filter.feed(std::string_view(buffer.data(), *read), kept);
        }
        if (filter.pictures_passed() != pictures_before) {
            // Taken on every pass in which a picture passed, whether or not it is used below.
            const std::uint64_t step = filter.take_largest_step();
            if (state->missed && last_picture_at && step > 0) {
                const auto silence = std::chrono::duration_cast<std::chrono::milliseconds>(arrived - *last_picture_at);
                // The step, divided by 90, goes in as milliseconds next to the silence: a step of
                // 450000 gives 5000.
                const auto lost = missed_footage_ms(static_cast<std::int64_t>(step / 90), silence.count());
                if (lost) {
                    state->missed->note(arrived, *lost);
                    logger_for("tarvo_lib::recording")
                        ->info("the stream went on past footage it skipped missed_ms={} silence_ms={}", *lost,
                               silence.count());
                }
            }
            // Set on every pass that carried a picture, so the silence is measured from the
            // previous such pass.
            last_picture_at = arrived;
        }
        // A pass whose bytes the filter held back or dropped entirely writes and publishes
        // nothing.
        if (kept.empty()) continue;
        auto written = co_await to.write_all(asio::buffer(kept.data(), kept.size()));
        // A failed write, a cancelled one included, ends the loop; both pipes are still closed
        // below.
        if (!written.ok()) break;
        const auto now = std::chrono::steady_clock::now();
        // Stamped after the write completes, so last_delivery reports bytes handed to FFmpeg, not
        // bytes read.
        state->last_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count(),
                             std::memory_order_relaxed);
        // Stored only when the filter has a value; otherwise the value given to start stays.
        if (const auto up_to = filter.recorded_up_to()) {
            state->recorded_up_to.store(static_cast<std::int64_t>(*up_to), std::memory_order_relaxed);
        }
        if (state->arrival) state->arrival->delivered(now, filter.passed_media_ms());
        state->delivered.store(true, std::memory_order_relaxed);
    }
    // Logged once, at the end, as a total for the whole copy.
    if (filter.dropped_bytes() > 0) {
        logger_for("tarvo_lib::recording")
            ->info("left out media recorded already bytes={} passing={}", filter.dropped_bytes(), filter.passing());
    }
    // FFmpeg sees the end of its input and writes out the segment it holds.
    to.close();
    // With the read end closed, a Streamlink that is still writing gets a write error instead of
    // waiting on a full pipe.
    from.close();
}

}  // namespace

// Builds the shared State, moves both pipe ends onto its strand, and spawns the copy there. The
// returned handle finishes when the completion handler fires `done`.
StreamCopy StreamCopy::start(Runtime& runtime, PipeReader from, PipeWriter to,
                             std::optional<std::uint64_t> recorded_up_to, std::shared_ptr<MediaArrival> arrival,
                             std::shared_ptr<MissedMedia> missed) {
    // The relay's own thread: the workers may all wait (on a database another program holds,
    // a slow disk) without the stream stopping, which Streamlink would not make up for.
    auto state = std::make_shared<State>(runtime.new_relay_strand(), recorded_up_to, std::move(arrival),
                                         std::move(missed));
    // Backs the returned TaskHandle; the completion handler fires it whether the task returned or
    // threw.
    Signal done(runtime.executor());
    auto task = copy_stream(state, std::move(from).served_by(state->strand), std::move(to).served_by(state->strand));
    // A cancelled read or write ends the copy with an error, not an exception; anything that
    // escapes still finishes the handle.
    asio::co_spawn(state->strand, std::move(task),
                   asio::bind_cancellation_slot(state->cancel.slot(), [done](std::exception_ptr) { done.fire(); }));
    return StreamCopy(std::move(state), TaskHandle(done));
}

// A relaxed load may see true slightly late, but once true it never reads false again.
bool StreamCopy::delivered_any() const { return state_->delivered.load(std::memory_order_relaxed); }

std::optional<std::chrono::steady_clock::time_point> StreamCopy::last_delivery() const {
    return steady_point(state_->last_ns.load(std::memory_order_relaxed));
}

// -1, or any negative value, reads back as none.
std::optional<std::uint64_t> StreamCopy::recorded_up_to() const {
    const std::int64_t up_to = state_->recorded_up_to.load(std::memory_order_relaxed);
    if (up_to < 0) return std::nullopt;
    return static_cast<std::uint64_t>(up_to);
}

// A finished copy is left alone. Otherwise the terminal cancellation is posted to the strand,
// where the signal must be emitted, and the lambda's copy of the pointer keeps State alive until
// it runs.
void StreamCopy::abort() const {
    if (handle_.finished()) return;
    asio::post(state_->strand, [state = state_] { state->cancel.emit(asio::cancellation_type::terminal); });
}

// ---- diagnostics ----

namespace {

// A warning of Python's warnings module: "{file}:{line}: {Category}: {text}", the category a
// Warning or Deprecation class ("StreamlinkDeprecation", "DeprecationWarning").
bool is_python_warning(std::string_view line) {
    // Static, so the pattern is compiled once. regex_match must cover the whole line: "x.py:12:
    // DeprecationWarning: old" matches, while an indented line cannot, because \S must start it.
    static const std::regex pattern(R"(^\S.*:\d+: \w*(Warning|Deprecation)\w*: .*)");
    return std::regex_match(line.begin(), line.end(), pattern);
}

}  // namespace

// Keeps a sliding window of views into `text`, then joins them with newlines and redacts the
// result.
std::string diagnostics_summary(std::string_view text) {
    std::deque<std::string_view> last;
    std::size_t start = 0;
    // A warning is followed by the indented source line that raised it.
    bool in_warning = false;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // Without another newline, the rest of the text is the last line. start then moves past
        // the end, so a trailing newline yields no empty line.
        const bool final_line = end == std::string_view::npos;
        if (final_line) end = text.size();
        std::string_view line = text.substr(start, end - start);
        // A CRLF ending loses its carriage return before the line is matched or kept.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        start = end + 1;
        // Warnings stay in the log: the summary tells what ended the tool.
        if (is_python_warning(line)) {
            in_warning = true;
            continue;
        }
        // An indented line right after a warning is its source line and is left out too. The first
        // unindented or empty line ends the warning and is kept.
        if (in_warning && !line.empty() && (line.front() == ' ' || line.front() == '\t')) continue;
        in_warning = false;
        last.push_back(line);
        // With 12 lines kept, the 13th pushes out the first.
        if (last.size() > kDiagnosticsSummaryLines) last.pop_front();
    }
    std::string joined;
    for (std::string_view line : last) {
        if (!joined.empty()) joined.push_back('\n');
        joined += line;
    }
    // Redacted here because copy_diagnostics_to_log passes in the decoded text, not the redacted
    // text it logs.
    return redact_urls(joined);
}

namespace {

// One entry, at the end of the log.
Status append_diagnostics_entry(const ProjectLog& log, std::string_view text) {
    // The leading newline separates this entry from the previous one; the UTC time follows in
    // brackets.
    std::string entry = "\n[" + now_utc_rfc3339() + "]\n";
    entry += text;
    entry += '\n';
    return append_project_log_entry(log.root_dir, log.name, entry);
}

}  // namespace

Task<Result<std::string>> copy_diagnostics_to_log(PipeReader diagnostics, ProjectLog log,
                                                  asio::thread_pool& blocking_pool) {
    // Reads until the child's error stream ends, so this waits for as long as the child keeps that
    // stream open.
    auto read = co_await diagnostics.read_all();
    diagnostics.close();
    if (!read.ok()) co_return std::move(read).error();
    // Invalid UTF-8 is replaced rather than refused, so the entry is still written whatever bytes
    // the tool produced.
    const std::string decoded = utf8_lossy(*read);
    std::string text = redact_urls(decoded);
    // The lambda holds its own copies of the log and the text, because it runs on a pool thread
    // while this coroutine is suspended.
    auto write_entry = [log, text]() { return append_diagnostics_entry(log, text); };
    // The file append runs on the blocking pool so that a slow disk does not hold a runtime
    // thread.
    Status written = co_await run_blocking(blocking_pool, std::move(write_entry));
    if (!written.ok()) co_return std::move(written).error();
    // A failed read or write returns before any summary is made; DiagnosticsReader then leaves its
    // summary empty.
    co_return diagnostics_summary(decoded);
}

Task<void> DiagnosticsReader::run(std::shared_ptr<Outcome> outcome, PipeReader diagnostics,
                                   ProjectLog log, asio::thread_pool* blocking_pool) {
    auto summary = co_await copy_diagnostics_to_log(std::move(diagnostics), std::move(log), *blocking_pool);
    // On an error the outcome stays empty, and summary() yields empty text.
    if (summary.ok()) outcome->summary = std::move(summary).value();
}

DiagnosticsReader DiagnosticsReader::start(Runtime& runtime, PipeReader diagnostics, ProjectLog log) {
    // Shared by the task, which fills it, and by the reader, which reads it after joining.
    auto outcome = std::make_shared<Outcome>();
    auto task = run(outcome, std::move(diagnostics), std::move(log), &runtime.blocking_pool());
    TaskHandle handle = spawn_task(runtime, std::move(task), "diagnostics reader");
    return DiagnosticsReader(std::move(outcome), std::move(handle));
}

Task<std::string> DiagnosticsReader::summary() const {
    co_await handle_.join();
    // Read only after the join, so the task's write to the summary has completed.
    co_return outcome_->summary.value_or(std::string());
}

// ---- the recording log header ----

std::string recording_log_header(std::string_view platform, std::string_view quality,
                                 const std::vector<DependencyStatus>& tools) {
    // One "name: version" line per tool, in the order given, with newlines between lines and none
    // at the end.
    std::string tool_lines;
    for (const DependencyStatus& tool : tools) {
        if (!tool_lines.empty()) tool_lines.push_back('\n');
        tool_lines += tool.name;
        tool_lines += ": ";
        tool_lines += tool.version ? *tool.version : std::string("missing");
    }
    std::string body = "Tarvo 0.1.11\nPlatform: ";
    body += platform;
    body += "\nQuality: ";
    body += quality;
    body += '\n';
    body += tool_lines;
    return body;
}

Status write_recording_log_header(const ActiveProject& project, const StartRecordingRequest& request,
                                  const ToolPaths& tools) {
    // This order sets the order of the tool lines in the entry.
    static constexpr std::array<ToolKind, 3> order = {ToolKind::Streamlink, ToolKind::Ffmpeg, ToolKind::Ffprobe};
    const std::vector<DependencyStatus> statuses = dependency_statuses(tools, order);
    const std::string body = recording_log_header(project.project.platform, request.quality, statuses);
    return append_project_log(project.root_dir, "recording.log", "Recording started", body);
}

}  // namespace tarvo
