// The two child processes of one capture attempt and the small tasks around them:
// Streamlink writes the live stream to its standard output, a copy task pipes it into the
// FFmpeg HLS segmenter, and one diagnostics task per child collects its standard error into
// the project's "logs/streamlink.log" or "logs/ffmpeg.log" and hands back a short summary.
#pragma once

#include "runtime/runtime.hpp"
#include "runtime/signal.hpp"
#include "logs_and_paths/project_log.hpp"
#include "project/active_project.hpp"
#include "recording/media_arrival.hpp"
#include "recording/missed_media.hpp"
#include "recording/recording_slot.hpp"
#include "tools/child_process.hpp"
#include "tools/dependency_status.hpp"
#include "tools/tool_paths.hpp"

#include <boost/asio/cancellation_signal.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

inline constexpr std::string_view kPlaylistFileName = "live.m3u8";
inline constexpr std::string_view kSegmentFilePattern = "segment_%06d.ts";
inline constexpr std::size_t kStreamCopyBufferBytes = 8192;
inline constexpr std::size_t kDiagnosticsSummaryLines = 12;

// How many times one attempt's Streamlink fetches the channel again, a second apart, before it
// gives up ("No playable streams found"): without a bound it would wait for an offline channel
// for ever, and the reconnect limit would never be reached.
inline constexpr int kStreamlinkFetchRetries = 5;

// "--stdout", "--retry-streams", "1", "--retry-max", "5", the channel address, the quality.
std::vector<std::string> streamlink_capture_arguments(std::string_view source_url, std::string_view quality);

// The segmenter's 29 arguments: stream copy of the first video and audio stream into
// "segment_%06d.ts" files of about 5 s, listed in an event playlist that a new run
// continues (append_list), each file written under a temporary name until complete.
std::vector<std::string> hls_segmenter_arguments(const std::filesystem::path& recording_dir,
                                                 std::int64_t start_number);

// Streamlink for the project's channel: standard input null, output and error piped. A
// failure to start is Io.
Result<ChildProcess> spawn_streamlink_capture(Executor ex, const std::filesystem::path& program,
                                              const ActiveProject& project, std::string_view quality);

// FFmpeg reading the stream from its piped standard input into the recording folder,
// numbering on from the project's highest indexed segment. DependencyMissing ("ffmpeg"),
// the database error of the next number, or Io for a failure to start.
Result<ChildProcess> spawn_hls_segmenter(Executor ex, const ActiveProject& project, const ToolPaths& tools);

// The copy of Streamlink's output into FFmpeg's input, through one 8 KiB buffer, as a task
// of its own on the runtime's relay thread, which nothing that can block shares. It ends at the end of Streamlink's output (closing FFmpeg's input, so FFmpeg
// finishes the segment it holds), at the first read or write error, or when aborted.
// Media that an earlier attempt recorded already (stream time stamps up to `recorded_up_to`)
// is not copied again (see repeated_media_filter.hpp).
class StreamCopy {
public:
    // `arrival`, when given, hears of every write into FFmpeg; `missed`, of footage Streamlink
    // skipped while it went on (see missed_media.hpp).
    static StreamCopy start(Runtime& runtime, PipeReader from, PipeWriter to,
                            std::optional<std::uint64_t> recorded_up_to = std::nullopt,
                            std::shared_ptr<MediaArrival> arrival = nullptr,
                            std::shared_ptr<MissedMedia> missed = nullptr);

    // True once any byte has been written into FFmpeg.
    bool delivered_any() const;
    // When the last byte was written into FFmpeg; none before any was.
    std::optional<std::chrono::steady_clock::time_point> last_delivery() const;
    // The latest video time stamp recorded, this copy's or the one it was given.
    std::optional<std::uint64_t> recorded_up_to() const;
    bool finished() const { return handle_.finished(); }
    // Cancels the read or write in progress; both pipe ends are released.
    void abort() const;
    Task<void> join() const { return handle_.join(); }

    struct State;

private:
    StreamCopy(std::shared_ptr<State> state, TaskHandle handle) : state_(std::move(state)), handle_(std::move(handle)) {}
    std::shared_ptr<State> state_;
    TaskHandle handle_;
};

// The last kDiagnosticsSummaryLines lines of a tool's standard error ("\n" separates lines,
// a "\r" before it is dropped, a final "\n" starts no empty line), redacted and joined.
// Python warnings (Streamlink's "StreamlinkDeprecation: ...", with the source line after
// each) are left out: they stay in the log, not in what the user is told.
std::string diagnostics_summary(std::string_view text);

// Reads the child's standard error to its end, appends one entry "\n[{time}]\n{redacted
// text}\n" to the project's `log` (also for an empty text; append_project_log_entry) and
// returns the summary. Io when the stream cannot be read or the entry cannot be written.
Task<Result<std::string>> copy_diagnostics_to_log(PipeReader diagnostics, ProjectLog log,
                                                  asio::thread_pool& blocking_pool);

// A diagnostics reader running as its own task; its summary is read after the child ended.
class DiagnosticsReader {
public:
    static DiagnosticsReader start(Runtime& runtime, PipeReader diagnostics, ProjectLog log);
    // Waits for the task; the summary, or empty text when the task failed.
    Task<std::string> summary() const;

private:
    struct Outcome {
        std::optional<std::string> summary;
    };
    static Task<void> run(std::shared_ptr<Outcome> outcome, PipeReader diagnostics, ProjectLog log,
                          asio::thread_pool* blocking_pool);
    DiagnosticsReader(std::shared_ptr<Outcome> outcome, TaskHandle handle)
        : outcome_(std::move(outcome)), handle_(std::move(handle)) {}
    std::shared_ptr<Outcome> outcome_;
    TaskHandle handle_;
};

// The body of the "Recording started" entry of "logs/recording.log": the program's version,
// the platform, the quality and one line per tool with its version or "missing".
std::string recording_log_header(std::string_view platform, std::string_view quality,
                                 const std::vector<DependencyStatus>& tools);

// Probes the three tools and appends the "Recording started" entry.
Status write_recording_log_header(const ActiveProject& project, const StartRecordingRequest& request,
                                  const ToolPaths& tools);

}  // namespace tarvo
