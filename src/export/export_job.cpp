#include "export/export_job.hpp"

#include "database/connection.hpp"
#include "database/export_folder_files.hpp"
#include "database/exports.hpp"
#include "export/concat_manifest.hpp"
#include "export/export_command.hpp"
#include "export/export_run.hpp"
#include "export/ffmpeg_process.hpp"
#include "export/media_tools.hpp"
#include "export/video_filter.hpp"
#include "lib/app_state.hpp"
#include "logs_and_paths/file_writes.hpp"
#include "logs_and_paths/logging.hpp"
#include "logs_and_paths/project_log.hpp"
#include "model/json_record.hpp"
#include "model/records.hpp"
#include "model/unicode.hpp"
#include "platform/font_file.hpp"
#include "project/disk_room.hpp"
#include "project/own_files.hpp"
#include "project/project_paths.hpp"
#include "runtime/unsaved_endings.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <variant>

namespace tarvo {

namespace fs = std::filesystem;

fs::path export_manifest_path(const ActiveProject& project, std::string_view export_id) {
    return project.root_dir / "temp" / fmt::format("concat-{}.txt", export_id);
}

fs::path export_text_layer_path(const ActiveProject& project, std::string_view export_id, std::size_t index) {
    return project.root_dir / "temp" / fmt::format("text-{}-{}.txt", export_id, index);
}

fs::path export_partial_path(const ActiveProject& project, std::string_view export_id) {
    return project.root_dir / "exports" / fmt::format(".export-{}.partial.mp4", export_id);
}

Status judge_clip_length(double output_seconds, std::int64_t media_duration_ms) {
    const double output_ms = output_seconds * 1000.0;
    if (output_ms + static_cast<double>(kClipShortfallToleranceMs) < static_cast<double>(media_duration_ms)) {
        return AppError::validation(fmt::format("The exported clip is shorter than its recorded media ({:.3f} s of {:.3f} s)",
                                                output_seconds, static_cast<double>(media_duration_ms) / 1000.0));
    }
    return ok_status();
}

namespace {

// Text layers are drawn in Segoe UI, or in what stands for it here. Looked up once.
std::optional<fs::path> text_layer_font_file() {
    static const std::optional<fs::path> font = font_file_for_family("Segoe UI");
    return font;
}

// True when `found` is the file of `made`: the same device and inode (a partial file grows,
// and the reserved name's empty file is replaced by nothing else).
bool same_device_and_inode(const std::optional<StoredFileIdentity>& found,
                           const std::optional<StoredFileIdentity>& made) {
    return found && made && found->device == made->device && found->inode == made->inode;
}

// Removes what a failed run wrote, while it is the file the job created; a file that is not
// there is no error.
Status remove_partial(const fs::path& partial, std::optional<StoredFileIdentity>& made) {
    if (!made) return ok_status();
    if (same_device_and_inode(file_identity(partial), made) && ::unlink(partial.c_str()) != 0 && errno != ENOENT) {
        return AppError::io_errno_at(errno, partial);
    }
    made.reset();
    return ok_status();
}

// The partial file, created by the job and recorded before FFmpeg writes into it (FFmpeg keeps
// the file it is given): whatever stops the program, the next opening can tell this job's
// leftover from a file of the same name in an "exports" that leads elsewhere.
Status claim_partial(const ExportJobInputs& in, const fs::path& partial, std::optional<StoredFileIdentity>& made) {
    TARVO_CHECK(remove_partial(partial, made));
    std::variant<StoredFileIdentity, int> created = create_new_file(partial);
    if (const int* error = std::get_if<int>(&created)) return AppError::io_errno_at(*error, partial);
    made = std::get<StoredFileIdentity>(created);
    return record_export_folder_file(in.project.database_path, partial.filename().string(), *made, true);
}

// The validated file takes the output's name. It replaces the empty file that reserved the
// name, while that is still the one start_export created, and nothing else: a file put there
// meanwhile stays, and the export fails.
Status place_output(const ExportJobInputs& in, const fs::path& partial) {
    const std::optional<StoredFileIdentity> found = file_identity(in.output_path);
    if (same_device_and_inode(found, in.reserved) && found->size_bytes == 0) {
        if (::rename(partial.c_str(), in.output_path.c_str()) != 0) return AppError::io_errno_at(errno, in.output_path);
    } else if (const int moved = rename_without_replacing(partial, in.output_path); moved != 0) {
        return AppError::io_errno_at(moved, in.output_path);
    }
    {
        // Only bookkeeping: another program's lock is not waited out on a runtime thread.
        const QuickBusyWait quick;
        (void)forget_export_folder_file(in.project.database_path, partial.filename().string());
    }
    return ok_status();
}

// What the output is, for Show file in an "exports" that leads elsewhere, also once a disk is
// plugged in again or the folder copied (its fingerprint). Without the record the file is still
// whole; only Show file loses sight of it there. The file is read on the blocking pool.
Task<void> record_output(const ExportJobInputs& in) {
    auto read = [file = in.output_path] { return written_file_identity(file); };
    const std::optional<StoredFileIdentity> output = co_await run_blocking(in.app.runtime().blocking_pool(), std::move(read));
    if (output) {
        const QuickBusyWait quick;
        (void)record_export_folder_file(in.project.database_path, in.output_path.filename().string(), *output);
    }
}

// What a failed export tells after the disk's words.
constexpr std::string_view kNotExported = "the clip could not be exported";
constexpr std::string_view kExportKept = "The clip and the recording are kept";
constexpr std::string_view kExportAgain = "export the clip again";

// FFmpeg and FFprobe give no error code: a run that failed while the disk under its output is
// full, read-only or not writable, or whose output grew past the largest file that disk holds,
// failed for that, and no other route would fare better.
Status with_disk_found(Status ran, const fs::path& written) {
    if (ran.ok() || ran.error().kind() == ErrorKind::Canceled || ran.error().is_storage()) return ran;
    if (ran.error() == AppError::io_errno(EFBIG) || stopped_at_file_size_limit(written)) {
        return too_large_for_disk(written, kNotExported, kExportKept, kExportAgain);
    }
    if (std::optional<AppError> found = storage_error_found_at(written)) return *found;
    return ran;
}

UnsavedEndings* endings_of(const AppHandle& app) {
    return app.shared_state() ? app.state().unsaved_endings.get() : nullptr;
}

// The export's row at its end, written now or, when the disk cannot take it, as soon as it can.
Status write_export_ending(const ExportJobInputs& in, std::string_view status, double progress,
                           std::optional<std::string> error) {
    UnsavedEndings::Ending ending;
    ending.subject = UnsavedEndings::Subject::Export;
    ending.id = in.export_id;
    ending.clip_id = in.clip.id;
    ending.status = std::string(status);
    ending.message = error;
    ending.write = [id = in.export_id, status = std::string(status), progress, error = std::move(error),
                    hold = in.project.hold](const fs::path& database) {
        return update_export_progress(database, id, status, progress, error, true);
    };
    // A database another program holds keeps the ending for later: it is not waited for here.
    const QuickBusyWait quick;
    return write_ending(endings_of(in.app), in.project.database_path, std::move(ending));
}

void remove_temporary(const fs::path& file, const char* warning) {
    std::error_code ec;
    fs::remove(file, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        logger_for("tarvo_lib::export")->warn("{} error={} path={}", warning, ec.message(), file.string());
    }
}

// A clip cut from the full recording that FFmpeg could not read there: the file is damaged (a
// bad copy, a failing disk), which its cheap facts and sampled fingerprint do not show. Told
// with the file and what makes it again, in place of FFmpeg's last words.
AppError unreadable_full_recording(const ExportJobInputs& in) {
    const SegmentFileLookup segments(in.project.root_dir);
    const bool kept = std::ranges::any_of(in.project_segments, [&segments](const Segment& segment) {
        return segments.regular_file_size(segment.file_path).has_value();
    });
    return AppError::validation(fmt::format(
        "The full recording \"{}\" cannot be read (its content is damaged), so the clip was not exported. {}",
        utf8_lossy(in.full_recording->string()),
        kept ? "Create the full recording again: it is made again from the source segments, then export the clip."
             : "The source segments were removed, so it cannot be created again."));
}

// The export from its first step to its validated, reported output. Any error returned
// here goes to the failure ending.
Task<Status> export_steps(const ExportJobInputs& in, const std::vector<fs::path>& text_files,
                          std::optional<StoredFileIdentity>& partial_made) {
    const ActiveProject& project = in.project;
    const Clip& clip = in.clip;
    const fs::path& db = project.database_path;

    TARVO_CO_TRY(fs::path ffmpeg, require_tool(*in.tool_paths, ToolKind::Ffmpeg));

    const fs::path manifest = export_manifest_path(project, in.export_id);
    if (!in.full_recording) {
        TARVO_CO_TRY(std::string text, write_concat_list(project.root_dir, in.selected_segments));
        TARVO_CO_CHECK(write_whole_file(manifest, text));
    }

    TARVO_CO_CHECK(update_export_progress(db, in.export_id, export_status::kExporting, 0.0, std::nullopt, false));
    TARVO_CO_CHECK(emit_export_progress(in.app, in.export_id, clip.id, export_status::kExporting, 0.0, std::nullopt,
                                        std::nullopt));
    TARVO_CO_CHECK(append_project_log(project.root_dir, "export.log", "Export started",
                              fmt::format("Clip: {}\nOutput: {}", clip.title, in.output_path.string())));

    if (in.selected_segments.empty()) co_return AppError::validation("No media segments selected");
    const bool from_full_recording = in.full_recording.has_value();
    const std::int64_t offset_ms =
        clip_start_offset_ms(clip, in.selected_segments, in.project_segments, from_full_recording,
                             in.full_recording_contents);
    const std::int64_t duration_ms = clip_media_duration_ms(clip, in.selected_segments);
    if (duration_ms <= 0) co_return AppError::validation("The clip contains no recorded media");
    const bool aligned = clip_aligned_with_segments(clip, in.selected_segments, offset_ms);

    const auto& layers = clip.editor_state.text_layers;
    for (std::size_t i = 0; i < layers.size(); ++i) {
        TARVO_CO_CHECK(write_whole_file(text_files[i], layers[i].text));
    }
    fs::path font;
    if (!layers.empty()) {
        std::optional<fs::path> found = text_layer_font_file();
        if (!found) co_return AppError::other("No font is available to draw the clip's text layers");
        font = *found;
    }

    ExportSettings settings;
    settings.input = from_full_recording ? *in.full_recording : manifest;
    settings.concat_input = !from_full_recording;
    settings.start_offset_ms = offset_ms;
    settings.media_duration_ms = duration_ms;
    settings.video_filter = build_video_filter(
        clip, text_files, font, filter_time_of_clip_start_ms(settings.concat_input, settings.start_offset_ms));
    settings.volume = clip.editor_state.volume;
    settings.muted = clip.editor_state.muted;
    // FFmpeg writes beside the output, on its disk, so that the validated result takes its
    // name in one step wherever "exports" lives; the output path keeps the empty file that
    // reserves its name until then.
    const fs::path partial = export_partial_path(project, in.export_id);
    settings.output = partial;
    const bool copy = !from_full_recording && aligned && is_untouched_editor_state(clip.editor_state);
    settings.route = copy ? ExportRoute::StreamCopy : ExportRoute::Reencode;

    TARVO_CO_CHECK(claim_partial(in, partial, partial_made));
    Status ran = co_await run_export_ffmpeg(ffmpeg, export_arguments(settings), in.export_id, clip.id, duration_ms,
                                            in.app, in.cancel, project.root_dir);
    ran = with_disk_found(std::move(ran), partial);
    // A segment that cannot be read is missing from a re-encode too, and a disk that cannot take
    // the copy cannot take the re-encode.
    const bool unreadable = !ran.ok() && ran.error().kind() == ErrorKind::Validation;
    if (!ran.ok() && copy && !unreadable && !ran.error().is_storage()) {
        // Whatever else made the copy fail, the re-encode gets its turn. A canceled export starts
        // nothing more: its partial copy is removed and the cancellation reported.
        TARVO_CO_CHECK(remove_partial(partial, partial_made));
        if (ran.error().kind() == ErrorKind::Canceled || in.cancel.fired()) co_return AppError::canceled();
        settings.route = ExportRoute::Reencode;
        TARVO_CO_CHECK(claim_partial(in, partial, partial_made));
        ran = co_await run_export_ffmpeg(ffmpeg, export_arguments(settings), in.export_id, clip.id, duration_ms,
                                         in.app, in.cancel, project.root_dir);
        ran = with_disk_found(std::move(ran), partial);
    }
    if (!ran.ok() && from_full_recording && ran.error().kind() == ErrorKind::Process && !in.cancel.fired()) {
        co_return unreadable_full_recording(in);
    }
    TARVO_CO_CHECK(ran);

    Result<double> probed = co_await probe_media_duration(*in.tool_paths, partial, in.cancel);
    if (!probed.ok()) co_return with_disk_found(std::move(probed).error(), partial).error();
    const double seconds = *probed;
    TARVO_CO_CHECK(judge_clip_length(seconds, duration_ms));
    TARVO_CO_CHECK(place_output(in, partial));
    partial_made.reset();
    co_await record_output(in);

    // The file is whole: the export has completed, whether or not the disk or another program's
    // lock lets its row be written now (the ending is kept and written once it can be).
    Status recorded = write_export_ending(in, export_status::kCompleted, 1.0, std::nullopt);
    if (!recorded.ok() && !recorded.error().is_storage() && !is_busy_database(recorded.error())) {
        co_return std::move(recorded).error();
    }
    const std::string output_text = utf8_lossy(in.output_path.native());
    TARVO_CO_CHECK(emit_export_progress(in.app, in.export_id, clip.id, export_status::kCompleted, 1.0, output_text,
                                        std::nullopt));
    ExportProgress completed;
    completed.export_id = in.export_id;
    completed.clip_id = clip.id;
    completed.status = std::string(export_status::kCompleted);
    completed.progress = 1.0;
    completed.output_path = output_text;
    TARVO_CO_CHECK(map_emit_error(emit_event(in.app, export_events::kCompleted, json::to_json(completed))));
    Status logged = append_project_log(project.root_dir, "export.log", "Export completed", output_text);
    if (!logged.ok() && !logged.error().is_storage()) co_return std::move(logged).error();
    co_return ok_status();
}

// The output's name was claimed with an empty file when the export started. An export that
// fails or is canceled gives the name back rather than leave an empty file behind.
void release_unwritten_output(const ExportJobInputs& in) {
    const std::optional<StoredFileIdentity> found = file_identity(in.output_path);
    if (same_device_and_inode(found, in.reserved) && found->size_bytes == 0) ::unlink(in.output_path.c_str());
}

void report_failure(const ExportJobInputs& in, const AppError& error, std::optional<StoredFileIdentity>& partial_made) {
    (void)remove_partial(export_partial_path(in.project, in.export_id), partial_made);
    release_unwritten_output(in);
    const bool canceled = error.kind() == ErrorKind::Canceled;
    const std::string_view status = canceled ? export_status::kCanceled : export_status::kFailed;
    const std::string text =
        by_project_folder(error, in.project.root_dir)
            .in_storage_context(kNotExported, kExportKept, kExportAgain)
            .display();
    (void)write_export_ending(in, status, 0.0, text);
    ExportProgress payload;
    payload.export_id = in.export_id;
    payload.clip_id = in.clip.id;
    payload.status = std::string(status);
    payload.progress = 0.0;
    payload.error = text;
    (void)emit_event(in.app, canceled ? export_events::kCompleted : export_events::kFailed, json::to_json(payload));
}

}  // namespace

Task<void> run_export_job(ExportJobInputs inputs) {
    std::vector<fs::path> text_files;
    for (std::size_t i = 0; i < inputs.clip.editor_state.text_layers.size(); ++i) {
        text_files.push_back(export_text_layer_path(inputs.project, inputs.export_id, i));
    }
    std::optional<StoredFileIdentity> partial_made;
    Status done = co_await export_steps(inputs, text_files, partial_made);
    if (!done.ok()) {
        // A failed or canceled export keeps its temporary files; its partial output goes, so
        // that nothing in "exports" looks like a finished file.
        report_failure(inputs, done.error(), partial_made);
        co_return;
    }
    remove_temporary(export_manifest_path(inputs.project, inputs.export_id), "could not remove export manifest");
    for (const fs::path& file : text_files) remove_temporary(file, "could not remove export text layer");
}

}  // namespace tarvo
