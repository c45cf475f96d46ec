/*
 * Works out which media can serve a clip. complete_segments_in_range picks the complete segments
 * that overlap the clip. choose_export_source and choose_media_info_source then use those
 * segments' own files, switching to the full recording when a needed segment file is not inside
 * the canonical recording folder. The full recording is taken only through own_ready_master: its
 * status must be completed, its file must be found by its stored name in the project's own exports
 * folder, and may_use_export_file_at must accept it against the identity its build recorded. The
 * database is read through load_build, load_recording_master and load_full_recording_contents.
 */
#include "project/media_sources.hpp"

#include "database/master_builds.hpp"
#include "database/masters.hpp"
#include "model/saturating.hpp"
#include "model/statuses.hpp"
#include "model/unicode.hpp"
#include "project/own_files.hpp"
#include "project/project_paths.hpp"

namespace tarvo {

namespace fs = std::filesystem;

SegmentSelection complete_segments_in_range(const std::vector<Segment>& segments, std::int64_t start_ms,
                                            std::int64_t end_ms) {
    SegmentSelection selected;
    for (const Segment& segment : segments) {
        // Any status other than kSegmentComplete is skipped, however the segment overlaps.
        if (segment.status != kSegmentComplete) continue;
        // A half-open overlap test. For a segment at 1000 ms lasting 500 ms and a range of [1500,
        // 2000): 1000 < 2000 holds, but 1500 < 1500 does not, so the segment is not selected.
        if (segment.timeline_start_ms < end_ms &&
            start_ms < saturating_add(segment.timeline_start_ms, segment.duration_ms)) {
            // These are pointers into the caller's vector and stay valid only while it is
            // unchanged, which is why the rvalue overload is deleted.
            selected.push_back(&segment);
        }
    }
    return selected;
}

const MasterRecording* master_file_ready(const std::optional<MasterRecording>& master) {
    // Status is tested first, so an unfinished record costs no file-system lookup.
    if (!master || master->status != master_status::kCompleted) return nullptr;
    if (!is_existing_file(master->output_path)) return nullptr;
    // Points into the caller's optional, so the pointer lives only as long as `master`.
    return &*master;
}

std::optional<MasterRecording> verified_master(std::optional<MasterRecording> master) {
    // Reuses master_file_ready's test, then hands back the record that was taken by value.
    if (master_file_ready(master) == nullptr) return std::nullopt;
    return master;
}

std::optional<MasterRecording> completed_master(std::optional<MasterRecording> master) {
    if (!master || master->status != master_status::kCompleted) return std::nullopt;
    return master;
}

Result<std::optional<MasterRecording>> own_ready_master(const ActiveProject& project,
                                                        std::optional<MasterRecording> master) {
    // An empty optional means success with no master; the only error this function returns comes
    // from load_build below.
    if (!master || master->status != master_status::kCompleted) return std::optional<MasterRecording>();
    // Looked for by its name in the project's own "exports", whatever folder the project was in
    // when it was made; a stored path anywhere else names no file of this project.
    const std::optional<fs::path> own = output_file_in_project(project.root_dir, master->output_path);
    if (!own) return std::optional<MasterRecording>();
    // A missing build row leaves `recorded` empty, which may_use_export_file_at accepts only when
    // exports is a folder of the project itself.
    TARVO_TRY(std::optional<FullRecordingBuild> build, load_build(project.database_path, master->id));
    const std::optional<StoredFileIdentity> recorded = build ? build->file : std::nullopt;
    if (!may_use_export_file_at(exports_folder(project.root_dir), *own, file_identity(*own), recorded)) {
        return std::optional<MasterRecording>();
    }
    // The stored path is replaced by the file actually found, so callers open the project's own
    // copy rather than the stored location.
    master->output_path = utf8_lossy(own->native());
    return master;
}

std::optional<fs::path> segment_source_file(const ActiveProject& project, const Segment& segment) {
    return segment_file_path(project.root_dir, segment.file_path);
}

namespace {

// A segment file serves only while it lies in the project's recording folder (`recording`,
// canonical): a link named like a segment that leads elsewhere counts as missing.
bool segment_file_present(const ActiveProject& project, const std::optional<fs::path>& recording,
                          const Segment& segment) {
    std::optional<fs::path> file = segment_source_file(project, segment);
    return file && recording && regular_file_inside(*file, *recording).has_value();
}

}  // namespace

Result<ExportSource> choose_export_source(const ActiveProject& project, const Clip& clip,
                                          const std::vector<Segment>& segments) {
    constexpr std::string_view kNoMedia = "No completed media segments intersect this clip";
    // Uses the clip's own start and end as the half-open range.
    const SegmentSelection selected = complete_segments_in_range(segments, clip.start_time_ms, clip.end_time_ms);
    if (selected.empty()) return AppError::validation(std::string(kNoMedia));

    ExportSource source;
    source.segments.reserve(selected.size());
    // Copies are taken so that the result does not point into `segments`.
    for (const Segment* segment : selected) source.segments.push_back(*segment);

    // Resolved once for the loop; if it comes back empty, every segment counts as missing.
    const std::optional<fs::path> recording = canonical_recording_folder(project.root_dir);
    for (const Segment* segment : selected) {
        // The first missing file switches the whole export to the full recording; the break below
        // means the master is loaded at most once.
        if (segment_file_present(project, recording, *segment)) continue;
        TARVO_TRY(std::optional<MasterRecording> master, load_recording_master(project.database_path));
        TARVO_TRY(std::optional<MasterRecording> ready, own_ready_master(project, std::move(master)));
        // A single missing segment with no usable full recording fails the whole export, even when
        // the other segment files are present.
        if (!ready) return AppError::validation("Source segments are unavailable and the full recording is not ready");
        TARVO_TRY(source.full_recording_contents, load_full_recording_contents(project.database_path, ready));
        // Media the full recording lacks is nowhere: that part of the clip is skipped like a
        // gap rather than filled with the footage that follows it in the file.
        std::erase_if(source.segments,
                      [&](const Segment& s) { return !source.full_recording_contents.holds(s); });
        if (source.segments.empty()) return AppError::validation(std::string(kNoMedia));
        source.full_recording = fs::path(ready->output_path);
        break;
    }
    return source;
}

Result<fs::path> choose_media_info_source(const ActiveProject& project, const Clip& clip,
                                          const std::vector<Segment>& segments) {
    const SegmentSelection selected = complete_segments_in_range(segments, clip.start_time_ms, clip.end_time_ms);
    if (selected.empty()) return AppError::validation("No completed media intersects this clip");

    // Only the first selected segment decides: if its file is present it is used, whatever the
    // state of the later segments.
    const Segment& first = *selected.front();
    if (segment_file_present(project, canonical_recording_folder(project.root_dir), first)) {
        // The dereference holds because segment_file_present is true only when a path was
        // produced.
        return *segment_source_file(project, first);
    }
    TARVO_TRY(std::optional<MasterRecording> master, load_recording_master(project.database_path));
    TARVO_TRY(std::optional<MasterRecording> ready, own_ready_master(project, std::move(master)));
    if (!ready) return AppError::validation("The clip media source is unavailable");
    return fs::path(ready->output_path);
}

}  // namespace tarvo
