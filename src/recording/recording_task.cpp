#include "recording/recording_task.hpp"

#include "database/connection.hpp"
#include "database/projects.hpp"
#include "database/segments.hpp"
#include "lib/app_state.hpp"
#include "logs_and_paths/logging.hpp"
#include "logs_and_paths/project_log.hpp"
#include "master/queue_master_export.hpp"
#include "model/ids.hpp"
#include "model/json_record.hpp"
#include "model/saturating.hpp"
#include "project/project_paths.hpp"
#include "recording/capture_processes.hpp"
#include "recording/reconnect_status.hpp"
#include "recording/recording_folder_repair.hpp"
#include "recording/recording_status.hpp"
#include "recording/recording_storage.hpp"
#include "recording/waits.hpp"
#include "runtime/async_mutex.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <memory>

// g++ 12 mistakes Asio's recycling frame allocator (aligned_alloc, then its own free) for a
// mismatched new/delete pair in the ramps of the coroutines below.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarvo {

using namespace asio::experimental::awaitable_operators;

std::chrono::milliseconds reconnect_delay(const RecordingTimings& timings, std::uint32_t attempt) {
    const std::size_t index = std::min<std::size_t>(attempt == 0 ? 0 : attempt - 1, timings.reconnect_delays.size() - 1);
    return timings.reconnect_delays[index];
}

std::string reconnect_message(std::uint32_t attempt, std::chrono::milliseconds delay) {
    return fmt::format("Reconnect attempt {} in {} seconds", attempt,
                       std::chrono::duration_cast<std::chrono::seconds>(delay).count());
}

Result<PipeWriter> ffmpeg_input_error(std::optional<PipeWriter> input) {
    if (!input) return AppError::process("Could not open FFmpeg input");
    return std::move(*input);
}

Result<PipeReader> ffmpeg_diagnostics_error(std::optional<PipeReader> diagnostics) {
    if (!diagnostics) return AppError::process("Could not open FFmpeg diagnostics");
    return std::move(*diagnostics);
}

namespace {

// Default-constructible, as every branch of a race must be.
struct Exited {
    std::optional<ExitStatus> status;
};

Task<Exited> exit_of(ChildProcess& child) {
    auto waited = co_await child.wait();
    Exited exited;
    if (waited.ok()) exited.status = *waited;
    co_return exited;
}

}  // namespace

Task<ChildrenOutcome> wait_children_or_cancel(const Signal& job_signal, const Signal& storage_fault,
                                              ChildProcess& streamlink, ChildProcess& ffmpeg) {
    auto winner = co_await (job_signal.wait() || storage_fault.wait() || exit_of(streamlink) || exit_of(ffmpeg));
    ChildrenOutcome outcome;
    switch (winner.index()) {
        case 0:
            outcome.kind = ChildrenOutcome::Kind::Cancelled;
            break;
        case 1:
            outcome.kind = ChildrenOutcome::Kind::StorageFault;
            break;
        case 2:
            outcome.kind = ChildrenOutcome::Kind::StreamlinkExited;
            outcome.status = std::get<2>(winner).status;
            break;
        default:
            outcome.kind = ChildrenOutcome::Kind::FfmpegExited;
            outcome.status = std::get<3>(winner).status;
            break;
    }
    co_return outcome;
}

namespace {

constexpr std::string_view kTarget = "tarvo_lib::recording";

// How long the last pass waits for a busy database before it leaves its segments to the
// recording's kept ending: long enough for a commit of this program's own, short enough for
// a stop.
constexpr int kLastPassBusyWaitMs = 1000;

struct AttemptOutcome {
    // StorageFault: the recording folder could no longer be written; the recording ends.
    enum class Kind { Cancelled, StorageFault, Ended, Failed };
    Kind kind = Kind::Failed;
    std::optional<int> exit_code;   // Ended
    std::string message;            // Ended: the diagnostics summary or the fallback text
    std::optional<AppError> error;  // Failed
    bool delivered = false;         // Cancelled: the stream had reached FFmpeg

    static AttemptOutcome cancelled() {
        AttemptOutcome outcome;
        outcome.kind = Kind::Cancelled;
        return outcome;
    }

    static AttemptOutcome failed(AppError error) {
        AttemptOutcome outcome;
        outcome.kind = Kind::Failed;
        outcome.error = std::move(error);
        return outcome;
    }
};

// Waits at most `limit` for the child to exit on its own; true when it did.
Task<bool> exits_within(ChildProcess& child, std::chrono::milliseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto winner = co_await (exit_of(child) || timer_expiry(timer));
    co_return winner.index() == 0;
}

// Ends both children so that nothing recorded is lost: Streamlink is killed, the copy then
// reads what is left of its output and closes FFmpeg's input, and FFmpeg, seeing the end of
// its input, writes out the segment it holds in memory and "#EXT-X-ENDLIST". Killing FFmpeg
// at once would throw that segment away (up to about 6 s). FFmpeg is killed only when it
// takes longer than the limit or never received a byte (then it holds nothing).
// On a disk that can no longer take what FFmpeg writes, FFmpeg is killed at once instead: the
// segment it holds would come out empty or cut short, and it would rewrite the playlist as
// an empty file, hiding from the last indexing pass the segments it had listed.
Task<void> end_capture_children(ChildProcess& streamlink, ChildProcess& ffmpeg, const StreamCopy& copy,
                                std::chrono::milliseconds finish_limit, bool disk_failed) {
    streamlink.kill();
    (void)co_await streamlink.wait();
    bool finished = false;
    if (copy.delivered_any() && !disk_failed) finished = co_await exits_within(ffmpeg, finish_limit);
    if (!finished) ffmpeg.kill();
    (void)co_await ffmpeg.wait();
}

bool has_mock_fields(const StartRecordingRequest& request) {
    return request.mock_source_path || request.mock_interrupt_after_ms || request.mock_scenario;
}

// What runs on from one attempt to the next, so that the timeline holds the recording's time
// once: how far the media recorded reaches in the stream's time, up to when the timeline
// accounts for the wall-clock time (the end of the media delivered, or of the gap written),
// and where the next attempt's media is timed (the gap before it lasts until it starts).
struct CaptureClock {
    std::optional<std::uint64_t> recorded_up_to;
    std::optional<std::chrono::steady_clock::time_point> accounted_until;
    std::shared_ptr<MediaArrival> next_media = std::make_shared<MediaArrival>();
    // Footage the attempts' Streamlink skipped without ending, for the indexing to place.
    std::shared_ptr<MissedMedia> missed = std::make_shared<MissedMedia>();
};

Task<AttemptOutcome> run_capture_attempt(const RecordingTaskInputs& in, const StorageWatch& storage,
                                         CaptureClock& clock) {
    // A stop that has come by now must not launch anything: Streamlink would go to the network
    // only to be killed.
    if (in.job_signal.fired()) co_return AttemptOutcome::cancelled();
    if (has_mock_fields(in.request)) {
        co_return AttemptOutcome::failed(AppError::validation("Mock sources are disabled in production builds"));
    }
    std::optional<std::filesystem::path> streamlink_path = locate_tool(*in.tools, ToolKind::Streamlink);
    if (!streamlink_path) co_return AttemptOutcome::failed(AppError::dependency_missing("streamlink"));

    Runtime& runtime = in.app.runtime();
    const Executor ex = co_await asio::this_coro::executor;
    auto started = spawn_streamlink_capture(ex, *streamlink_path, in.project, in.request.quality);
    if (!started.ok()) co_return AttemptOutcome::failed(std::move(started).error());
    ChildProcess streamlink = std::move(started).value();

    std::optional<PipeReader> stream = streamlink.take_stdout();
    if (!stream) co_return AttemptOutcome::failed(AppError::process("Could not open Streamlink output"));
    std::optional<PipeReader> streamlink_diagnostics = streamlink.take_stderr();
    if (!streamlink_diagnostics) {
        co_return AttemptOutcome::failed(AppError::process("Could not open Streamlink diagnostics"));
    }

    auto segmenter = spawn_hls_segmenter(ex, in.project, *in.tools);
    if (!segmenter.ok()) co_return AttemptOutcome::failed(std::move(segmenter).error());
    ChildProcess ffmpeg = std::move(segmenter).value();
    auto ffmpeg_input = ffmpeg_input_error(ffmpeg.take_stdin());
    if (!ffmpeg_input.ok()) co_return AttemptOutcome::failed(std::move(ffmpeg_input).error());

    // From here on a failure drops the children, which kills them; the tasks already started
    // end by themselves when their pipes close.
    const StreamCopy copy =
        StreamCopy::start(runtime, std::move(*stream), std::move(ffmpeg_input).value(), clock.recorded_up_to,
                          clock.next_media, clock.missed);
    const DiagnosticsReader streamlink_reader = DiagnosticsReader::start(
        runtime, std::move(*streamlink_diagnostics), ProjectLog{in.project.root_dir, "streamlink.log"});
    auto ffmpeg_diagnostics = ffmpeg_diagnostics_error(ffmpeg.take_stderr());
    if (!ffmpeg_diagnostics.ok()) co_return AttemptOutcome::failed(std::move(ffmpeg_diagnostics).error());
    const DiagnosticsReader ffmpeg_reader =
        DiagnosticsReader::start(runtime, std::move(ffmpeg_diagnostics).value(), ProjectLog{in.project.root_dir, "ffmpeg.log"});

    const ChildrenOutcome waited = co_await wait_children_or_cancel(in.job_signal, storage.found, streamlink, ffmpeg);
    const bool disk_failed = waited.kind == ChildrenOutcome::Kind::StorageFault;

    co_await end_capture_children(streamlink, ffmpeg, copy, in.timings.segmenter_finish_limit, disk_failed);
    copy.abort();
    co_await copy.join();
    clock.recorded_up_to = copy.recorded_up_to();
    if (const auto last = copy.last_delivery()) clock.accounted_until = *last;
    std::string streamlink_summary = co_await streamlink_reader.summary();
    std::string ffmpeg_summary = co_await ffmpeg_reader.summary();

    AttemptOutcome outcome;
    if (waited.kind == ChildrenOutcome::Kind::Cancelled) {
        outcome.kind = AttemptOutcome::Kind::Cancelled;
        outcome.delivered = copy.delivered_any();
        co_return outcome;
    }
    if (disk_failed) {
        outcome.kind = AttemptOutcome::Kind::StorageFault;
        co_return outcome;
    }
    outcome.kind = AttemptOutcome::Kind::Ended;
    if (waited.status) outcome.exit_code = waited.status->code();
    // With nothing delivered, FFmpeg can only have said that its input was empty: Streamlink's
    // words tell why.
    const bool streamlink_first = !copy.delivered_any() && !streamlink_summary.empty();
    const std::string& summary = streamlink_first             ? streamlink_summary
                                 : !ffmpeg_summary.empty()     ? ffmpeg_summary
                                 : !streamlink_summary.empty() ? streamlink_summary
                                                               : std::string("The capture pipeline ended unexpectedly");
    outcome.message = redact_urls(summary);
    co_return outcome;
}

// The disk that ended the recording left an empty segment that no row names, and, when FFmpeg
// emptied the playlist, segments it finished but no longer listed and nothing for the preview
// to play. The empty file goes; the playlist is written again from the rows and those
// segments, so that the final pass indexes them, and once more from the rows after it. What
// cannot be done now is left as it is.
Task<Status> index_what_the_disk_left(const RecordingTaskInputs& in, const std::string& session_id,
                                      const std::shared_ptr<ReconnectStatus>& reconnect,
                                      const std::shared_ptr<IndexingState>& indexing_state) {
    const ActiveProject& project = in.project;
    const std::filesystem::path folder = recording_folder(project.root_dir);
    auto rows = list_segments(project.database_path);
    if (!rows.ok()) co_return ok_status();
    for (const std::string& name : remove_unindexed_empty_segments(folder, *rows)) {
        logger_for(kTarget)->info("removed an empty segment the disk left file={}", name);
    }
    const std::vector<std::string> unlisted = unindexed_segment_files(folder, *rows);
    Result<bool> restored = restore_playlist(folder, *rows, unlisted);
    if (!restored.ok()) {
        logger_for(kTarget)->warn("could not write the playlist again error={}", restored.error().display());
        co_return ok_status();
    }
    if (!*restored) co_return ok_status();
    logger_for(kTarget)->info("wrote the playlist again from the indexed segments unlisted={}", unlisted.size());
    TARVO_CO_CHECK(
        co_await index_completed_segments(in.app, project, session_id, in.tools, nullptr, reconnect, indexing_state));
    if (unlisted.empty()) co_return ok_status();
    rows = list_segments(project.database_path);
    if (!rows.ok()) co_return ok_status();
    restored = restore_playlist(folder, *rows, {}, true);
    if (!restored.ok()) {
        logger_for(kTarget)->warn("could not write the playlist again error={}", restored.error().display());
    }
    co_return ok_status();
}

// A storage error told as the recording's own end.
AppError in_recording_context(const AppError& error) {
    return error.in_storage_context("the recording stopped", "Everything recorded until then is kept", "record again");
}

UnsavedEndings::Ending project_status_ending(std::string_view status) {
    UnsavedEndings::Ending ending;
    ending.subject = UnsavedEndings::Subject::ProjectStatus;
    ending.status = std::string(status);
    ending.write = [status = std::string(status)](const std::filesystem::path& database) {
        return set_project_status(database, status, true);
    };
    return ending;
}

// The session's end (after its kept gaps and last segments, when the database could not take
// them at once) and the project's status, written now or kept until the disk or the database
// takes them.
// A database that another program holds is tried only briefly: the ending is kept meanwhile.
Status keep_recording_ending(const RecordingTaskInputs& in, const std::string& session_id, std::string_view status,
                             std::optional<std::int32_t> exit_code, const std::optional<std::string>& message,
                             std::vector<NewSegment> last_segments, std::shared_ptr<IndexingState> indexing_state,
                             std::shared_ptr<ReconnectGaps> gaps) {
    UnsavedEndings::Ending session;
    session.subject = UnsavedEndings::Subject::RecordingSession;
    session.id = session_id;
    session.status = std::string(status);
    session.message = message;
    session.write = [project = in.project, session_id, status = std::string(status), exit_code, message,
                     last_segments = std::move(last_segments),
                     indexing_state = std::move(indexing_state),
                     gaps = std::move(gaps)](const std::filesystem::path& database) -> Status {
        // Placing again what is placed already does nothing: an earlier try may have come far.
        PlacedSegments placed = place_segments_after_kept_gaps(gaps.get(), project, session_id, last_segments, nullptr,
                                                               nullptr, *indexing_state);
        if (placed.error) return std::move(*placed.error);
        return close_recording(database, session_id, status, exit_code, message);
    };
    UnsavedEndings* endings = in.unsaved_endings.get();
    const QuickBusyWait quick;
    // The session's end carries the project's status in the same commit; the status is kept on
    // its own only where that commit was refused.
    Status session_written = write_ending(endings, in.project.database_path, std::move(session));
    if (session_written.ok()) {
        if (endings != nullptr) endings->forget(in.project.database_path, UnsavedEndings::Subject::ProjectStatus);
        return session_written;
    }
    (void)write_ending(endings, in.project.database_path, project_status_ending(status));
    return session_written;
}

// What the closing commit read besides: the project's rows and the figures of the last status,
// as they stand once it is written (none where a read failed: they are read again then).
struct ClosingReads {
    std::optional<std::vector<Segment>> rows;
    std::optional<RecordingFigures> figures;
    // The full recording's queued row went in with it.
    bool queued = false;
};

// A stop's last rows and the session's end (with the project's status) in one commit, on the
// blocking pool: on a far share each commit is a few dozen round trips, and a stop waited for
// three. The rows and the figures the stop goes on with are read in the same transaction, which
// costs no transaction of their own, and the full recording's queued row goes in with it where
// `queue` takes it. Each row is told once saved. None, with nothing written and `state` as it
// was, where any of it was refused: the stop then takes the long way, which says why.
Task<std::optional<ClosingReads>> end_with_last_rows(const RecordingTaskInputs& in, const std::string& session_id,
                                                     std::optional<std::int32_t> exit_code,
                                                     std::optional<std::string> message,
                                                     const std::vector<NewSegment>& last, IndexingState& state,
                                                     ClosingCommitQueue* queue) {
    struct Closed {
        std::vector<Segment> placed;
        ClosingReads read;
    };
    auto write = [&in, &session_id, &exit_code, &message, &last, &state, queue]() -> std::optional<Closed> {
        const IndexingState before = state;
        const QuickBusyWait quick(kLastPassBusyWaitMs);
        Closed closed;
        const auto write_all = [&]() -> Status {
            const std::filesystem::path& database = in.project.database_path;
            WritesTogether together(database);
            if (!together.began().ok()) return together.began();
            PlacedSegments placed = place_segments(in.project, session_id, last, nullptr, nullptr, state);
            if (placed.error) return std::move(*placed.error);
            closed.placed = std::move(placed.rows);
            TARVO_CHECK(close_recording(database, session_id, recording_status::kStopped, exit_code, message));
            if (auto rows = list_segments(database); rows.ok()) closed.read.rows = std::move(rows).value();
            if (auto figures = read_recording_figures(database); figures.ok()) closed.read.figures = *figures;
            if (queue != nullptr && closed.read.rows) closed.read.queued = queue->record(*closed.read.rows);
            return together.commit();
        };
        if (!write_all().ok()) {
            state = before;
            return std::nullopt;
        }
        return closed;
    };
    std::optional<Closed> closed = co_await run_blocking(in.app.runtime().blocking_pool(), std::move(write));
    if (!closed) co_return std::nullopt;
    if (in.unsaved_endings) in.unsaved_endings->forget(in.project.database_path, UnsavedEndings::Subject::ProjectStatus);
    for (const Segment& row : closed->placed) {
        (void)emit_event(in.app, recording_events::kSegmentCompleted, json::to_json(row));
    }
    co_return std::move(closed->read);
}

// Fires `passes` at the first of the other two.
Task<void> stop_passes_at_either(Signal job, Signal indexing, Signal passes) {
    (void)co_await (job.wait() || indexing.wait());
    passes.fire();
}

// Gives the room set aside back to the disk, on the blocking pool: on a far share the unlink
// is a few round trips.
Task<void> give_back_reserve(asio::thread_pool& pool, std::unique_ptr<RecordingReserve> reserve) {
    auto release = [&reserve] { reserve.reset(); };
    co_await run_blocking(pool, std::move(release));
}

// The log's line of a recording's end, written on the blocking pool; its outcome in `logged`.
Task<void> append_stop_line(asio::thread_pool& pool, std::filesystem::path root_dir, std::string line,
                            std::shared_ptr<Status> logged) {
    auto append = [&root_dir, &line] { return append_project_log(root_dir, "recording.log", "Recording stopped", line); };
    *logged = co_await run_blocking(pool, std::move(append));
}

// What the recording task makes before anything is started.
struct RecordingOpening {
    Result<std::string> session = AppError::other({});
    Status logged = ok_status();
    Result<RecordingFigures> figures = AppError::other({});
    std::unique_ptr<RecordingReserve> reserve;
};

// How often the kept ending of a recording is tried again while another program holds the
// database.
constexpr std::chrono::milliseconds kKeptEndingRetryDelay{250};

// Writes the recording's kept ending as soon as the database takes it, then queues the full
// recording, which must not be built before the last segments are in. Ends at the exit, which
// writes what is kept one last time.
Task<void> finish_when_the_database_allows(AppHandle app, ActiveProject project,
                                           std::shared_ptr<UnsavedEndings> endings, MasterJobMap master_jobs) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(kKeptEndingRetryDelay);
        co_await timer.async_wait(asio::use_awaitable);
        if (app.state().exit_gate->closed()) co_return;
        Status written = [&] {
            const QuickBusyWait quick;
            return endings->write_kept(project.database_path);
        }();
        if (!written.ok() && is_busy_database(written.error())) continue;
        if (!written.ok()) {
            logger_for(kTarget)->warn("the recording's ending could not be written error={}",
                                      written.error().display());
            co_return;
        }
        logger_for(kTarget)->info("wrote the recording's ending once the database allowed it");
        auto queued = co_await queue_master_export(app, project, master_jobs);
        if (!queued.ok()) {
            logger_for(kTarget)->warn("could not queue full recording finalization error={}",
                                      redact_urls(queued.error().display()));
        }
        co_return;
    }
}

}  // namespace

Task<Status> run_capture_pipeline(const RecordingTaskInputs& in) {
    const ActiveProject& project = in.project;
    const std::filesystem::path& database = project.database_path;

    // The session, the log's first lines, the first status's figures and the room set aside for
    // the last rows and the final status (should the disk fill up), in one job of the blocking
    // pool: on a far share each is a few round trips, and the task's first steps run inside the
    // start's own, which would answer only after them.
    auto open = [&in, &project, &database] {
        RecordingOpening opening;
        opening.session = begin_recording_session(database, project.project.id);
        if (!opening.session.ok()) return opening;
        opening.logged = write_recording_log_header(project, in.request, *in.tools);
        if (!opening.logged.ok()) return opening;
        opening.figures = read_recording_figures(database);
        if (!opening.figures.ok()) return opening;
        opening.reserve = std::make_unique<RecordingReserve>(project.root_dir);
        return opening;
    };
    RecordingOpening opening = co_await run_blocking(in.app.runtime().blocking_pool(), std::move(open));
    TARVO_CO_TRY(std::string session_id, std::move(opening.session));
    TARVO_CO_CHECK(std::move(opening.logged));
    TARVO_CO_TRY(RecordingFigures first_figures, std::move(opening.figures));
    TARVO_CO_CHECK(publish_recording_status(in.app, project, recording_status::kStarting,
                                            std::string("Preparing the local recording pipeline"), first_figures));
    const Signal indexing_stop(in.app.runtime().executor());
    // A pass places the segments it finds after the end of the timeline as it reads it; a gap
    // written between that read and its inserts would be overlapped by them, so placing and
    // the gap take turns under this lock. FFprobe runs outside it: a slow probe never holds up
    // the end of a reconnect delay, nor a stop that comes meanwhile.
    const auto timeline_writes = std::make_shared<AsyncMutex>(in.app.runtime().executor());
    // A reconnect lasts, for the user, until the next attempt delivers media: the statuses sent
    // meanwhile, by the pipeline and after segments alike, keep saying so.
    const auto reconnect = std::make_shared<ReconnectStatus>();
    // Every pass of this recording reads on from where the one before stopped.
    const auto indexing_state = std::make_shared<IndexingState>();
    // The gaps of reconnect delays that ended while another program held the database.
    const auto gaps = std::make_shared<ReconnectGaps>();
    CaptureClock clock;
    // The periodic passes end at the stop's signal, not after FFmpeg's tail: the last pass then
    // places what is left with the session's end, in one commit.
    const Signal passes_stop(in.app.runtime().executor());
    (void)spawn_task(in.app.runtime(), stop_passes_at_either(in.job_signal, indexing_stop, passes_stop),
                     "indexing stop");
    auto indexing_body = run_segment_reconciliation(in.app, project, session_id, in.tools, passes_stop,
                                                    in.timings.indexing_period, timeline_writes, reconnect,
                                                    indexing_state, gaps, clock.missed);
    const TaskHandle indexing = spawn_task(in.app.runtime(), std::move(indexing_body), "segment indexing");
    // FFmpeg says nothing when the disk fills up: it goes on writing empty segments and an
    // empty playlist. The recording looks at the room itself and ends when it is gone.
    const auto storage = std::make_shared<StorageWatch>(in.app.runtime().executor());
    if (in.app.shared_state()) storage->unanswered = in.app.state().unanswered_folders;
    auto watch_body = watch_recording_storage(in.app.runtime().blocking_pool(), project.root_dir, storage,
                                              indexing_stop, in.timings.indexing_period);
    const TaskHandle watching = spawn_task(in.app.runtime(), std::move(watch_body), "storage watch");

    const std::uint32_t max_reconnects = in.request.max_retries.value_or(0);
    const bool unlimited = max_reconnects == 0;
    std::uint32_t attempt = 0;
    std::optional<std::int32_t> last_exit_code;
    std::optional<std::string> last_error;
    std::optional<StorageFault> ended_by_disk;

    for (;;) {
        if (in.job_signal.fired() || storage->found.fired()) break;
        if (attempt > 0) {
            const std::chrono::milliseconds delay = reconnect_delay(in.timings, attempt);
            Status announced = reconnect->publish_reconnecting(in.app, project, reconnect_message(attempt, delay));
            if (!announced.ok()) {
                indexing_stop.fire();
                co_return announced;
            }
            const auto delay_start = std::chrono::steady_clock::now();
            const bool cancelled = co_await sleep_or_either(in.job_signal, storage->found, delay);
            if (cancelled) break;
            // FFmpeg has exited, so the ended attempt's last segment is on the playlist: place it
            // before the gap, whether or not a periodic pass has come to it yet. It is measured
            // with no lock held; the lock covers placing it and the gap after it. A failure to
            // place it is left to the periodic passes, which retry and report it.
            // It reads with a state of its own: a periodic pass may be running meanwhile.
            IndexingState tail_state;
            const auto tail_from = std::chrono::steady_clock::now();
            MeasuredSegments tail =
                co_await measure_new_segments(project, in.tools, tail_state, &in.app.runtime().blocking_pool());
            if (tail.error) {
                logger_for(kTarget)->warn("could not index the ended attempt's segments before the gap error={}",
                                          redact_urls(tail.error->display()));
            }
            AsyncMutex::Guard placing = co_await timeline_writes->lock();
            // A stop that came while the tail was measured ends the recording here: its delay
            // never led to a reconnect, so no gap is written for it.
            const bool stopping = in.job_signal.fired() || storage->found.fired();
            Status gap = ok_status();
            {
                // A database another program holds keeps the gap, never a worker thread: the
                // passes write it, before anything of the next attempt, once it allows.
                const QuickBusyWait quick;
                gaps->keep_missed_footage(clock.missed.get(), tail_from, tail.segments);
                if (stopping) {
                    PlacedSegments placed = place_segments_after_kept_gaps(gaps.get(), project, session_id,
                                                                           tail.segments, &in.app, reconnect.get(),
                                                                           tail_state);
                    if (placed.error) {
                        logger_for(kTarget)->warn("could not index the ended attempt's segments error={}",
                                                  redact_urls(placed.error->display()));
                    }
                } else {
                    // The time lost since the media ended (or the last gap did), not only the
                    // delay: Streamlink may have waited long for more before it gave up, and
                    // the attempts between tried for a while.
                    const auto measured_at = std::chrono::steady_clock::now();
                    ReconnectGaps::Gap ended;
                    ended.before = std::move(tail.segments);
                    ended.since = clock.accounted_until.value_or(delay_start);
                    ended.until = measured_at;
                    clock.next_media = std::make_shared<MediaArrival>();
                    ended.next_media = clock.next_media;
                    clock.accounted_until = measured_at;
                    ended.delay = reconnect->delays_begun();
                    gaps->keep(std::move(ended));
                    gap = gaps->write_kept(project, session_id, &in.app, reconnect.get(), tail_state);
                }
            }
            placing.release();
            if (!gap.ok() && is_busy_database(gap.error())) {
                logger_for(kTarget)->warn("the database is busy: the reconnect's gap is written once it allows");
                gap = ok_status();
            }
            if (!gap.ok()) {
                indexing_stop.fire();
                co_return gap;
            }
            if (stopping || in.job_signal.fired() || storage->found.fired()) break;
        } else {
            Status announced = publish_recording_status(in.app, project, recording_status::kRecording,
                                                        std::string("Recording locally"));
            if (!announced.ok()) {
                indexing_stop.fire();
                co_return announced;
            }
        }

        AttemptOutcome outcome = co_await run_capture_attempt(in, *storage, clock);
        // Stopped while the stream was back: the drop before is over, and the ending is the
        // user's stop, not what the tools said about that drop.
        if (outcome.kind == AttemptOutcome::Kind::Cancelled && outcome.delivered) {
            last_exit_code.reset();
            last_error.reset();
        }
        if (outcome.kind == AttemptOutcome::Kind::Cancelled || outcome.kind == AttemptOutcome::Kind::StorageFault) break;
        // FFmpeg may exit on a disk that stopped taking writes before the watch's next look:
        // that is no drop of the stream to reconnect after.
        if (!storage->found.fired()) ended_by_disk = recording_storage_fault(project.root_dir);
        if (ended_by_disk) break;
        if (outcome.kind == AttemptOutcome::Kind::Ended) {
            last_exit_code = outcome.exit_code;
            last_error = std::move(outcome.message);
        } else {
            last_error = outcome.error->display();
        }
        if (attempt < std::numeric_limits<std::uint32_t>::max()) ++attempt;
        if (!unlimited && attempt > max_reconnects) break;
    }

    // The final pass must not overlap a periodic one, and the final status must be the
    // recording's last event: stop the indexing task first.
    indexing_stop.fire();
    co_await indexing.join();
    co_await watching.join();
    // The room set aside goes back now, so that a full disk still takes the closing writes: on
    // the blocking pool, beside the last pass's look, and before anything is written.
    const TaskHandle releasing = spawn_task(
        in.app.runtime(), give_back_reserve(in.app.runtime().blocking_pool(), std::move(opening.reserve)), "reserve");
    const std::optional<StorageFault> fault = storage->found.fired() ? storage->fault : ended_by_disk;
    if (fault) {
        last_error = recording_storage_fault_text(*fault);
        logger_for(kTarget)->warn("recording ended: the project's disk can no longer take its writes folder={}",
                                  fault->folder.string());
    }
    // The last pass. A database that another program holds does not hold up the stop: the
    // segments it finds are placed with the session's end once the database allows.
    // Kept gaps go first: the segments after them are the next attempts'.
    const auto last_from = std::chrono::steady_clock::now();
    MeasuredSegments last =
        co_await measure_new_segments(project, in.tools, *indexing_state, &in.app.runtime().blocking_pool());
    gaps->keep_missed_footage(clock.missed.get(), last_from, last.segments);
    co_await releasing.join();
    // A stop the user asked for, with nothing else to write first: the last rows go in with the
    // session's end.
    std::optional<ClosingReads> closing;
    // The full recording is queued in the same commit where it can be.
    std::unique_ptr<ClosingCommitQueue> queue_in_closing;
    if (in.job_signal.fired() && !fault && !last.error && gaps->empty() && !last.segments.empty()) {
        queue_in_closing = co_await ClosingCommitQueue::reserve(in.app, project, in.master_jobs);
        closing = co_await end_with_last_rows(in, session_id, last_exit_code, last_error, last.segments,
                                              *indexing_state, queue_in_closing.get());
    }
    // Not saved with the rows: the queueing below takes its own way.
    if (queue_in_closing && !(closing && closing->queued)) {
        co_await queue_in_closing->give_back();
        queue_in_closing.reset();
    }
    const bool ended_with_rows = closing.has_value();
    std::vector<NewSegment> unplaced;
    Status indexed = ok_status();
    if (!ended_with_rows && (!last.segments.empty() || !gaps->empty())) {
        PlacedSegments placed;
        {
            const QuickBusyWait quick(kLastPassBusyWaitMs);
            placed = place_segments_after_kept_gaps(gaps.get(), project, session_id, last.segments, &in.app,
                                                    reconnect.get(), *indexing_state);
        }
        if (placed.error && is_busy_database(*placed.error)) {
            logger_for(kTarget)->warn("the database is busy: the last segments are indexed once it allows count={}",
                                      last.segments.size());
            unplaced = std::move(last.segments);
        } else if (placed.error) {
            indexed = std::move(*placed.error);
        }
    }
    if (indexed.ok() && last.error) indexed = std::move(*last.error);
    if (indexed.ok() && fault) indexed = co_await index_what_the_disk_left(in, session_id, reconnect, indexing_state);
    // A disk that can no longer take the rows ends the recording as failed, with what it says;
    // the segment files stay where they are. On a disk the recording already found at fault,
    // whatever fails now fails for that.
    const auto the_disks = [&fault](const Status& done) { return done.ok() || done.error().is_storage() || fault; };
    if (!the_disks(indexed)) co_return indexed;
    if (!indexed.ok()) {
        logger_for(kTarget)->warn("the last segments could not be indexed error={}", indexed.error().display());
        if (!fault) last_error = in_recording_context(indexed.error()).display();
    }

    // A recording the disk ended has failed, whether or not a stop came meanwhile.
    const std::string_view status =
        in.job_signal.fired() && !fault && indexed.ok() ? recording_status::kStopped : recording_status::kFailed;
    // The ending is true now, whether or not the disk takes it now.
    const bool deferred = !unplaced.empty() || !gaps->empty();
    Status ended = ended_with_rows ? ok_status()
                                   : keep_recording_ending(in, session_id, status, last_exit_code, last_error,
                                                           std::move(unplaced), indexing_state, gaps);
    const bool waits_for_the_database = deferred || (!ended.ok() && is_busy_database(ended.error()));
    if (!the_disks(ended) && !waits_for_the_database) co_return ended;
    // The log's line is written beside the rest of the stop (on a far share it is a few round
    // trips); the stop ends once it is written, and its failure comes first.
    const auto logged = std::make_shared<Status>(ok_status());
    const TaskHandle logging =
        spawn_task(in.app.runtime(),
                   append_stop_line(in.app.runtime().blocking_pool(), project.root_dir,
                                    last_error ? *last_error : std::string("Stopped by user"), logged),
                   "recording log");
    auto announce_and_queue = [&]() -> Task<Status> {
        // The figures of the last status, from the closing commit where it read them.
        Result<RecordingFigures> figures = AppError::other({});
        if (closing && closing->figures) {
            figures = *closing->figures;
        } else {
            auto read = [&project] { return read_recording_figures(project.database_path); };
            figures = co_await run_blocking(in.app.runtime().blocking_pool(), std::move(read));
        }
        TARVO_CO_TRY(RecordingFigures last_figures, std::move(figures));
        TARVO_CO_CHECK(publish_recording_status(in.app, project, status, last_error, last_figures));

        if (queue_in_closing) {
            auto started = co_await queue_in_closing->start();
            if (!started.ok()) {
                logger_for(kTarget)->warn("could not start full recording finalization error={}",
                                          redact_urls(started.error().display()));
            }
            co_return ok_status();
        }

        if (waits_for_the_database && in.unsaved_endings) {
            auto finishing = finish_when_the_database_allows(in.app, project, in.unsaved_endings, in.master_jobs);
            (void)spawn_task(in.app.runtime(), std::move(finishing), "recording ending");
            co_return ok_status();
        }

        // The passes know the rows' files: the rows are read again only where they know of none (on
        // a far share a read is a dozen round trips, and the queueing reads them anyway).
        bool has_rows = indexing_state->known && !indexing_state->known->empty();
        if (!has_rows) {
            auto list = [&database] { return list_segments(database); };
            auto listed = co_await run_blocking(in.app.runtime().blocking_pool(), std::move(list));
            // A disk that cannot be read now takes no full recording either; the recording has said why.
            if (!listed.ok() && (listed.error().is_storage() || fault)) co_return ok_status();
            TARVO_CO_TRY(std::vector<Segment> segments, std::move(listed));
            has_rows = !segments.empty();
        }
        if (has_rows) {
            // The rows the closing commit read are the ones indexing measured: the build looks at
            // their files when it runs, not the stop.
            std::optional<std::vector<Segment>> indexed_rows;
            if (closing) indexed_rows = std::move(closing->rows);
            auto queued = co_await queue_master_export(in.app, project, in.master_jobs, std::move(indexed_rows));
            if (!queued.ok()) {
                logger_for(kTarget)->warn("could not queue full recording finalization error={}",
                                          redact_urls(queued.error().display()));
                // No room for the full recording: say so where the user looks, since no card will.
                if (queued.error().is_storage()) {
                    const AppError refused = queued.error().in_storage_context(
                        "the full recording was not created", "Everything recorded is kept",
                        "create the full recording again");
                    (void)emit_recording_update(in.app, recording_events::kProcessError,
                                                failure_report(project, status, refused.display()));
                }
            }
        }
        co_return ok_status();
    };
    Status done = co_await announce_and_queue();
    co_await logging.join();
    if (!the_disks(*logged)) co_return *logged;
    co_return done;
}

Task<void> run_recording_task(RecordingTaskInputs inputs) {
    Status result = co_await run_capture_pipeline(inputs);
    if (result.ok()) co_return;

    const ActiveProject& project = inputs.project;
    logger_for(kTarget)->error("recording task failed error={} project_id={}", redact_urls(result.error().display()),
                               project.project.id);
    // Whatever failed, a project folder that can no longer be reached is what the user needs
    // to hear about.
    if (!result.error().is_storage()) {
        if (std::optional<StorageFault> gone = recording_storage_fault(project.root_dir);
            gone && gone->problem == StorageProblem::Unreachable) {
            result = storage_fault_error(*gone, result.error().display());
        }
    } else {
        // The recording folder's own failure, when the whole share went away, is told by the
        // project's folder: the one the user reconnects and opens again.
        result = by_project_folder(result.error(), project.root_dir);
    }
    // A disk that filled up or turned read-only keeps the row saying "recording": the failure
    // is kept to be written later, and the snapshots show it meanwhile.
    (void)write_ending(inputs.unsaved_endings.get(), project.database_path,
                       project_status_ending(recording_status::kFailed));
    const std::string text = in_recording_context(result.error()).display();
    const RecordingUpdate report = failure_report(project, recording_status::kFailed, text);
    (void)emit_recording_update(inputs.app, recording_events::kProcessError, report);

    auto segments = list_segments(project.database_path);
    if (!segments.ok() || segments->empty()) co_return;
    auto queued = co_await queue_master_export(inputs.app, project, inputs.master_jobs);
    (void)queued;
}

}  // namespace tarvo
