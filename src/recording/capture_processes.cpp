#include "recording/capture_processes.hpp"

#include "database/segments.hpp"
#include "logs_and_paths/file_writes.hpp"
#include "logs_and_paths/project_log.hpp"
#include "model/clock.hpp"
#include "model/unicode.hpp"
#include "project/project_paths.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>

#include <deque>

namespace tarvo {

// ---- command lines ----

std::vector<std::string> streamlink_capture_arguments(std::string_view source_url, std::string_view quality) {
    return {"--stdout", "--retry-streams", "1", std::string(source_url), std::string(quality)};
}

std::vector<std::string> hls_segmenter_arguments(const std::filesystem::path& recording_dir,
                                                 std::int64_t start_number) {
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
    command.args = streamlink_capture_arguments(project.project.source_url, quality);
    command.stdin_mode = StdinMode::Null;
    command.stdout_mode = OutputMode::Pipe;
    command.stderr_mode = OutputMode::Pipe;
    return ChildProcess::spawn(std::move(ex), command);
}

Result<ChildProcess> spawn_hls_segmenter(Executor ex, const ActiveProject& project, const ToolPaths& tools) {
    std::optional<std::filesystem::path> ffmpeg = locate_tool(tools, ToolKind::Ffmpeg);
    if (!ffmpeg) return AppError::dependency_missing("ffmpeg");
    TARVO_TRY(std::int64_t next, next_segment_sequence(project.database_path));

    ChildCommand command = hidden_command(*ffmpeg);
    command.args = hls_segmenter_arguments(recording_folder(project.root_dir), next);
    command.stdin_mode = StdinMode::Pipe;
    command.stdout_mode = OutputMode::Null;
    command.stderr_mode = OutputMode::Pipe;
    return ChildProcess::spawn(std::move(ex), command);
}

// ---- the stream copy ----

struct StreamCopy::State {
    explicit State(Executor ex) : strand(std::move(ex)) {}
    Executor strand;
    // Emitted on the strand only: Asio's cancellation signals are not thread-safe.
    asio::cancellation_signal cancel;
    std::atomic<bool> delivered{false};
};

namespace {

Task<void> copy_stream(std::shared_ptr<StreamCopy::State> state, PipeReader from, PipeWriter to) {
    std::vector<char> buffer(kStreamCopyBufferBytes);
    for (;;) {
        auto read = co_await from.read_some(asio::buffer(buffer));
        if (!read.ok() || *read == 0) break;
        auto written = co_await to.write_all(asio::buffer(buffer.data(), *read));
        if (!written.ok()) break;
        state->delivered.store(true, std::memory_order_relaxed);
    }
    // FFmpeg sees the end of its input and writes out the segment it holds.
    to.close();
    from.close();
}

}  // namespace

StreamCopy StreamCopy::start(Runtime& runtime, PipeReader from, PipeWriter to) {
    // The relay's own thread: the workers may all wait (on a database another program holds,
    // a slow disk) without the stream stopping, which Streamlink would not make up for.
    auto state = std::make_shared<State>(runtime.new_relay_strand());
    Signal done(runtime.executor());
    auto task = copy_stream(state, std::move(from).served_by(state->strand), std::move(to).served_by(state->strand));
    // A cancelled read or write ends the copy with an error, not an exception; anything that
    // escapes still finishes the handle.
    asio::co_spawn(state->strand, std::move(task),
                   asio::bind_cancellation_slot(state->cancel.slot(), [done](std::exception_ptr) { done.fire(); }));
    return StreamCopy(std::move(state), TaskHandle(done));
}

bool StreamCopy::delivered_any() const { return state_->delivered.load(std::memory_order_relaxed); }

void StreamCopy::abort() const {
    if (handle_.finished()) return;
    asio::post(state_->strand, [state = state_] { state->cancel.emit(asio::cancellation_type::terminal); });
}

// ---- diagnostics ----

std::string diagnostics_summary(std::string_view text) {
    std::deque<std::string_view> last;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const bool final_line = end == std::string_view::npos;
        if (final_line) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        last.push_back(line);
        if (last.size() > kDiagnosticsSummaryLines) last.pop_front();
        start = end + 1;
    }
    std::string joined;
    for (std::string_view line : last) {
        if (!joined.empty()) joined.push_back('\n');
        joined += line;
    }
    return redact_urls(joined);
}

namespace {

// One entry, at the end of the log.
Status append_diagnostics_entry(const ProjectLog& log, std::string_view text) {
    std::string entry = "\n[" + now_utc_rfc3339() + "]\n";
    entry += text;
    entry += '\n';
    return append_project_log_entry(log.root_dir, log.name, entry);
}

}  // namespace

Task<Result<std::string>> copy_diagnostics_to_log(PipeReader diagnostics, ProjectLog log,
                                                  asio::thread_pool& blocking_pool) {
    auto read = co_await diagnostics.read_all();
    diagnostics.close();
    if (!read.ok()) co_return std::move(read).error();
    const std::string decoded = utf8_lossy(*read);
    std::string text = redact_urls(decoded);
    auto write_entry = [log, text]() { return append_diagnostics_entry(log, text); };
    Status written = co_await run_blocking(blocking_pool, std::move(write_entry));
    if (!written.ok()) co_return std::move(written).error();
    co_return diagnostics_summary(decoded);
}

Task<void> DiagnosticsReader::run(std::shared_ptr<Outcome> outcome, PipeReader diagnostics,
                                   ProjectLog log, asio::thread_pool* blocking_pool) {
    auto summary = co_await copy_diagnostics_to_log(std::move(diagnostics), std::move(log), *blocking_pool);
    if (summary.ok()) outcome->summary = std::move(summary).value();
}

DiagnosticsReader DiagnosticsReader::start(Runtime& runtime, PipeReader diagnostics, ProjectLog log) {
    auto outcome = std::make_shared<Outcome>();
    auto task = run(outcome, std::move(diagnostics), std::move(log), &runtime.blocking_pool());
    TaskHandle handle = spawn_task(runtime, std::move(task), "diagnostics reader");
    return DiagnosticsReader(std::move(outcome), std::move(handle));
}

Task<std::string> DiagnosticsReader::summary() const {
    co_await handle_.join();
    co_return outcome_->summary.value_or(std::string());
}

// ---- the recording log header ----

std::string recording_log_header(std::string_view platform, std::string_view quality,
                                 const std::vector<DependencyStatus>& tools) {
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
    static constexpr std::array<ToolKind, 3> order = {ToolKind::Streamlink, ToolKind::Ffmpeg, ToolKind::Ffprobe};
    const std::vector<DependencyStatus> statuses = dependency_statuses(tools, order);
    const std::string body = recording_log_header(project.project.platform, request.quality, statuses);
    return append_project_log(project.root_dir, "recording.log", "Recording started", body);
}

}  // namespace tarvo
