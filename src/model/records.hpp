// The program's records: rows of the project database, the snapshot the front end shows,
// event payloads and the request records that commands read. Each record's JSON form is
// declared right after it; the declaration order of its fields is the member order of
// the written object and the element order of the array form.
#pragma once

#include "model/json_record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvo {

// One row of `projects`; also written, indented, to "project.json".
struct Project {
    // A new member gets a JSON key only by an added field() entry in Record<Project> below;
    // operator== picks it up without any change.
    std::string id;
    std::string name;
    std::string platform;
    std::string channel_name;
    std::string source_url;
    std::string selected_quality;
    // Optional, unlike the created and updated times. An empty optional and a present empty string
    // are different values to operator==.
    std::optional<std::string> started_at_utc;
    std::optional<std::string> ended_at_utc;
    std::string recording_path;
    std::string status;
    std::string created_at_utc;
    std::string updated_at_utc;

    // The defaulted equality compares every member in declaration order, nested optionals
    // included, the same way for every record in this file.
    bool operator==(const Project&) const = default;
};

// One row of `recording_sessions`; never sent to the front end.
struct RecordingSession {
    // No Record specialization for RecordingSession is declared in this file.
    std::string id;
    std::string project_id;
    std::string started_at_utc;
    std::optional<std::string> ended_at_utc;
    std::string status;
    // Empty when there is no exit code; int64 holds any exit code that fits in 64 bits.
    std::optional<std::int64_t> process_exit_code;
    std::optional<std::string> error_message;

    bool operator==(const RecordingSession&) const = default;
};

// One row of `segments`; also the payload of "segment-completed".
struct Segment {
    std::string id;
    std::string recording_session_id;
    std::int64_t sequence_number = 0;
    std::string file_path;  // "recording/segment_000001.ts", relative to the project folder
    // Like every *_ms field here, a whole number of milliseconds in a signed 64-bit integer; a
    // default Segment starts at 0 with length 0.
    std::int64_t timeline_start_ms = 0;
    std::int64_t duration_ms = 0;
    std::int64_t file_size_bytes = 0;
    std::string status;
    std::string created_at_utc;

    bool operator==(const Segment&) const = default;
};

// One row of `timeline_gaps`.
struct TimelineGap {
    std::string id;
    std::string project_id;
    // Nothing in the type ties start_time_ms to end_time_ms; any order between them rests on the
    // code that fills the row.
    std::int64_t start_time_ms = 0;
    std::int64_t end_time_ms = 0;
    std::string reason;

    bool operator==(const TimelineGap&) const = default;
};

// One row of `markers`.
struct Marker {
    std::string id;
    std::string project_id;
    std::int64_t timestamp_ms = 0;
    std::string marker_type;
    std::string text;
    // A signed 64-bit integer, the same type as priority in both marker request records below.
    std::int64_t priority = 0;
    std::string created_at_utc;
    std::string updated_at_utc;

    bool operator==(const Marker&) const = default;
};

// Its JSON names come from Enum<CanvasPreset> below; a new enumerator needs a pair there and a
// larger array size.
enum class CanvasPreset { Source, Widescreen, Vertical, Square };

struct TextLayer {
    std::string id;
    std::string text;
    // x, y and background_opacity are doubles, while font_size and the two times are whole
    // numbers.
    double x = 0;
    double y = 0;
    std::int64_t font_size = 0;
    std::string color;
    std::string background_color;
    double background_opacity = 0;
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;

    bool operator==(const TextLayer&) const = default;
};

// Default-constructed, it is the default editor state every new clip starts with.
struct ClipEditorState {
    // Read and written as one of the four lowercase names in Enum<CanvasPreset>, e.g. Source as
    // "source".
    CanvasPreset canvas_preset = CanvasPreset::Source;
    double crop_x = 0.5;
    double crop_y = 0.5;
    double zoom = 1.0;
    // A whole number, while crop, zoom and volume are doubles.
    std::int64_t rotation = 0;
    double volume = 1.0;
    bool muted = false;
    // Empty by default, so a default state holds no text layers.
    std::vector<TextLayer> text_layers;

    bool operator==(const ClipEditorState&) const = default;
};

// One row of `clips` with the fields derived when it is read.
struct Clip {
    std::string id;
    std::string project_id;
    std::int64_t start_time_ms = 0;
    std::int64_t end_time_ms = 0;
    std::string title;
    std::string notes;
    std::string status;
    std::string target_format;
    std::string created_at_utc;
    std::string updated_at_utc;
    std::optional<std::string> gap_warning;
    std::optional<std::string> export_status;
    std::optional<std::string> export_path;
    // Takes its JSON form from Record<ClipEditorState> under the key "editorState"; when
    // default-constructed it holds that struct's defaults.
    ClipEditorState editor_state;
    std::int64_t edit_revision = 0;
    bool export_stale = false;

    bool operator==(const Clip&) const = default;
};

// One row of `exports`; never sent as such (the front end sees ExportProgress).
struct Export {
    std::string id;
    std::string clip_id;
    std::string preset;
    std::string output_path;
    std::string status;
    // A double starting at 0; the type sets no upper or lower bound.
    double progress = 0;
    std::optional<std::string> error_message;
    std::string created_at_utc;
    std::optional<std::string> completed_at_utc;
    // The same type as Clip::edit_revision.
    std::int64_t clip_edit_revision = 0;

    bool operator==(const Export&) const = default;
};

// The one row of `recording_masters` of a project.
struct MasterRecording {
    std::string id;
    std::string project_id;
    std::string output_path;
    std::string status;
    double progress = 0;
    std::optional<std::string> encoding_path;
    // Both source counts are 64-bit integers that default to 0.
    std::int64_t source_duration_ms = 0;
    std::int64_t source_segment_count = 0;
    std::optional<std::string> error;
    std::string created_at_utc;
    std::string updated_at_utc;
    std::optional<std::string> completed_at_utc;

    bool operator==(const MasterRecording&) const = default;
};

// Holds whole records, not ids, so equality compares the project, every segment, gap, marker and
// clip, and the optional master recording.
struct ProjectSnapshot {
    Project project;
    std::vector<Segment> segments;
    std::vector<TimelineGap> gaps;
    std::vector<Marker> markers;
    std::vector<Clip> clips;
    std::int64_t elapsed_ms = 0;
    std::int64_t disk_usage_bytes = 0;
    std::string preview_url;
    std::string preview_kind;
    // An empty optional compares unequal to any present MasterRecording.
    std::optional<MasterRecording> master_recording;
    bool source_segments_available = false;
    bool recovered_interrupted_recording = false;
    // The ids of the segments the completed full recording holds, in timeline order; none
    // when it is not known (no completed full recording, or one made before builds listed
    // their segments).
    std::optional<std::vector<std::string>> full_recording_segment_ids;

    bool operator==(const ProjectSnapshot&) const = default;
};

// The part of a project's snapshot that its jobs change (a clip's export, the full recording's
// build): what the window asks for after a job, without the megabytes of segments, gaps and
// markers it already holds.
struct ProjectOutputs {
    // Names its project by id instead of carrying a Project. Its other members have the same
    // names, types and JSON keys as the matching members of ProjectSnapshot.
    std::string project_id;
    std::vector<Clip> clips;
    std::int64_t disk_usage_bytes = 0;
    std::string preview_url;
    std::string preview_kind;
    std::optional<MasterRecording> master_recording;
    bool source_segments_available = false;
    std::optional<std::vector<std::string>> full_recording_segment_ids;

    bool operator==(const ProjectOutputs&) const = default;
};

// Payload of the recording-state events and of "process-error".
struct RecordingUpdate {
    std::string project_id;
    std::string status;
    std::int64_t elapsed_ms = 0;
    std::int64_t disk_usage_bytes = 0;
    // Optional, so an update may carry no message at all.
    std::optional<std::string> message;

    bool operator==(const RecordingUpdate&) const = default;
};

struct ClipMediaInfo {
    std::int64_t width = 0;
    std::int64_t height = 0;
    // A double, while width, height and rotation are whole numbers.
    double frame_rate = 0;
    std::int64_t rotation = 0;

    bool operator==(const ClipMediaInfo&) const = default;
};

// Payload of "export-progress", "export-completed" and "export-failed".
struct ExportProgress {
    std::string export_id;
    std::string clip_id;
    std::string status;
    double progress = 0;
    // Both output_path and error are optional strings, empty until set.
    std::optional<std::string> output_path;
    std::optional<std::string> error;

    bool operator==(const ExportProgress&) const = default;
};

// Payload of "master-progress", "master-completed" and "master-failed".
struct MasterProgress {
    std::string id;
    std::string project_id;
    std::string status;
    double progress = 0;
    // Optional here, while MasterRecording::output_path is a plain string under the same key
    // "outputPath".
    std::optional<std::string> output_path;
    std::optional<std::string> encoding_path;
    std::optional<std::string> error;

    bool operator==(const MasterProgress&) const = default;
};

// ---- request records read from command arguments ----

// The argument `request` of create_clip.
struct CreateClipRequest {
    // Only the two times are read; nothing here orders them.
    std::int64_t start_time_ms = 0;
    std::int64_t end_time_ms = 0;

    bool operator==(const CreateClipRequest&) const = default;
};

// The argument `request` of update_clip; no editor state keeps the stored one.
struct UpdateClipRequest {
    // Every member but editor_state is a plain value, present in every request.
    std::string id;
    std::int64_t start_time_ms = 0;
    std::int64_t end_time_ms = 0;
    std::string title;
    std::string notes;
    std::optional<ClipEditorState> editor_state;

    bool operator==(const UpdateClipRequest&) const = default;
};

// The argument `request` of add_marker.
struct AddMarkerRequest {
    // The same four keys and types as the matching Marker members, without id, project id or the
    // times of creation and update.
    std::int64_t timestamp_ms = 0;
    std::string marker_type;
    std::string text;
    std::int64_t priority = 0;

    bool operator==(const AddMarkerRequest&) const = default;
};

// The argument `request` of update_marker.
struct UpdateMarkerRequest {
    // The same members as AddMarkerRequest, plus the id of the marker to change.
    std::string id;
    std::int64_t timestamp_ms = 0;
    std::string marker_type;
    std::string text;
    std::int64_t priority = 0;

    bool operator==(const UpdateMarkerRequest&) const = default;
};

}  // namespace tarvo

// ---- JSON forms ----
namespace tarvo::json {

// Each Record gives a name and a constexpr tuple of field() entries, each pairing a camelCase JSON
// key with a member pointer.
template <>
struct Record<Project> {
    static constexpr std::string_view name = "Project";
    // All twelve Project members appear, in struct order.
    static constexpr auto fields = std::make_tuple(
        field("id", &Project::id), field("name", &Project::name), field("platform", &Project::platform),
        field("channelName", &Project::channel_name), field("sourceUrl", &Project::source_url),
        field("selectedQuality", &Project::selected_quality), field("startedAtUtc", &Project::started_at_utc),
        field("endedAtUtc", &Project::ended_at_utc), field("recordingPath", &Project::recording_path),
        field("status", &Project::status), field("createdAtUtc", &Project::created_at_utc),
        field("updatedAtUtc", &Project::updated_at_utc));
};

template <>
struct Record<Segment> {
    static constexpr std::string_view name = "Segment";
    // Covers all nine Segment members in struct order; "filePath" carries the relative path as
    // stored.
    static constexpr auto fields = std::make_tuple(
        field("id", &Segment::id), field("recordingSessionId", &Segment::recording_session_id),
        field("sequenceNumber", &Segment::sequence_number), field("filePath", &Segment::file_path),
        field("timelineStartMs", &Segment::timeline_start_ms), field("durationMs", &Segment::duration_ms),
        field("fileSizeBytes", &Segment::file_size_bytes), field("status", &Segment::status),
        field("createdAtUtc", &Segment::created_at_utc));
};

template <>
struct Record<TimelineGap> {
    static constexpr std::string_view name = "TimelineGap";
    // All five TimelineGap members, in struct order.
    static constexpr auto fields = std::make_tuple(
        field("id", &TimelineGap::id), field("projectId", &TimelineGap::project_id),
        field("startTimeMs", &TimelineGap::start_time_ms), field("endTimeMs", &TimelineGap::end_time_ms),
        field("reason", &TimelineGap::reason));
};

template <>
struct Record<Marker> {
    static constexpr std::string_view name = "Marker";
    // All eight Marker members, in struct order.
    static constexpr auto fields = std::make_tuple(
        field("id", &Marker::id), field("projectId", &Marker::project_id),
        field("timestampMs", &Marker::timestamp_ms), field("markerType", &Marker::marker_type),
        field("text", &Marker::text), field("priority", &Marker::priority),
        field("createdAtUtc", &Marker::created_at_utc), field("updatedAtUtc", &Marker::updated_at_utc));
};

template <>
struct Enum<CanvasPreset> {
    // The array size must equal the number of pairs; each enumerator has exactly one lowercase
    // name.
    static constexpr std::array<std::pair<std::string_view, CanvasPreset>, 4> names = {{
        {"source", CanvasPreset::Source},
        {"widescreen", CanvasPreset::Widescreen},
        {"vertical", CanvasPreset::Vertical},
        {"square", CanvasPreset::Square},
    }};
};

template <>
struct Record<TextLayer> {
    static constexpr std::string_view name = "TextLayer";
    // All ten TextLayer members, in struct order.
    static constexpr auto fields = std::make_tuple(
        field("id", &TextLayer::id), field("text", &TextLayer::text), field("x", &TextLayer::x),
        field("y", &TextLayer::y), field("fontSize", &TextLayer::font_size), field("color", &TextLayer::color),
        field("backgroundColor", &TextLayer::background_color),
        field("backgroundOpacity", &TextLayer::background_opacity), field("startMs", &TextLayer::start_ms),
        field("endMs", &TextLayer::end_ms));
};

template <>
struct Record<ClipEditorState> {
    static constexpr std::string_view name = "ClipEditorState";
    // "canvasPreset" goes through Enum<CanvasPreset>, and "textLayers" is a list of TextLayer
    // records.
    static constexpr auto fields = std::make_tuple(
        field("canvasPreset", &ClipEditorState::canvas_preset), field("cropX", &ClipEditorState::crop_x),
        field("cropY", &ClipEditorState::crop_y), field("zoom", &ClipEditorState::zoom),
        field("rotation", &ClipEditorState::rotation), field("volume", &ClipEditorState::volume),
        field("muted", &ClipEditorState::muted), field("textLayers", &ClipEditorState::text_layers));
};

template <>
struct Record<Clip> {
    static constexpr std::string_view name = "Clip";
    // All sixteen Clip members in struct order. The derived gapWarning, exportStatus and
    // exportPath sit among the stored ones, and "editorState" nests a ClipEditorState.
    static constexpr auto fields = std::make_tuple(
        field("id", &Clip::id), field("projectId", &Clip::project_id), field("startTimeMs", &Clip::start_time_ms),
        field("endTimeMs", &Clip::end_time_ms), field("title", &Clip::title), field("notes", &Clip::notes),
        field("status", &Clip::status), field("targetFormat", &Clip::target_format),
        field("createdAtUtc", &Clip::created_at_utc), field("updatedAtUtc", &Clip::updated_at_utc),
        field("gapWarning", &Clip::gap_warning), field("exportStatus", &Clip::export_status),
        field("exportPath", &Clip::export_path), field("editorState", &Clip::editor_state),
        field("editRevision", &Clip::edit_revision), field("exportStale", &Clip::export_stale));
};

template <>
struct Record<MasterRecording> {
    static constexpr std::string_view name = "MasterRecording";
    // All twelve MasterRecording members, in struct order.
    static constexpr auto fields = std::make_tuple(
        field("id", &MasterRecording::id), field("projectId", &MasterRecording::project_id),
        field("outputPath", &MasterRecording::output_path), field("status", &MasterRecording::status),
        field("progress", &MasterRecording::progress), field("encodingPath", &MasterRecording::encoding_path),
        field("sourceDurationMs", &MasterRecording::source_duration_ms),
        field("sourceSegmentCount", &MasterRecording::source_segment_count), field("error", &MasterRecording::error),
        field("createdAtUtc", &MasterRecording::created_at_utc),
        field("updatedAtUtc", &MasterRecording::updated_at_utc),
        field("completedAtUtc", &MasterRecording::completed_at_utc));
};

template <>
struct Record<ProjectSnapshot> {
    static constexpr std::string_view name = "ProjectSnapshot";
    // All thirteen members in struct order. "project" nests a Project, and the lists hold Segment,
    // TimelineGap, Marker and Clip records.
    static constexpr auto fields = std::make_tuple(
        field("project", &ProjectSnapshot::project), field("segments", &ProjectSnapshot::segments),
        field("gaps", &ProjectSnapshot::gaps), field("markers", &ProjectSnapshot::markers),
        field("clips", &ProjectSnapshot::clips), field("elapsedMs", &ProjectSnapshot::elapsed_ms),
        field("diskUsageBytes", &ProjectSnapshot::disk_usage_bytes),
        field("previewUrl", &ProjectSnapshot::preview_url), field("previewKind", &ProjectSnapshot::preview_kind),
        field("masterRecording", &ProjectSnapshot::master_recording),
        field("sourceSegmentsAvailable", &ProjectSnapshot::source_segments_available),
        field("recoveredInterruptedRecording", &ProjectSnapshot::recovered_interrupted_recording),
        field("fullRecordingSegmentIds", &ProjectSnapshot::full_recording_segment_ids));
};

template <>
struct Record<ProjectOutputs> {
    static constexpr std::string_view name = "ProjectOutputs";
    // All eight members, with keys that match ProjectSnapshot's keys for the same members.
    static constexpr auto fields = std::make_tuple(
        field("projectId", &ProjectOutputs::project_id), field("clips", &ProjectOutputs::clips),
        field("diskUsageBytes", &ProjectOutputs::disk_usage_bytes), field("previewUrl", &ProjectOutputs::preview_url),
        field("previewKind", &ProjectOutputs::preview_kind), field("masterRecording", &ProjectOutputs::master_recording),
        field("sourceSegmentsAvailable", &ProjectOutputs::source_segments_available),
        field("fullRecordingSegmentIds", &ProjectOutputs::full_recording_segment_ids));
};

template <>
struct Record<RecordingUpdate> {
    static constexpr std::string_view name = "RecordingUpdate";
    // All five members; "message" is the only optional one.
    static constexpr auto fields = std::make_tuple(
        field("projectId", &RecordingUpdate::project_id), field("status", &RecordingUpdate::status),
        field("elapsedMs", &RecordingUpdate::elapsed_ms), field("diskUsageBytes", &RecordingUpdate::disk_usage_bytes),
        field("message", &RecordingUpdate::message));
};

template <>
struct Record<ClipMediaInfo> {
    static constexpr std::string_view name = "ClipMediaInfo";
    // All four ClipMediaInfo members, in struct order.
    static constexpr auto fields = std::make_tuple(
        field("width", &ClipMediaInfo::width), field("height", &ClipMediaInfo::height),
        field("frameRate", &ClipMediaInfo::frame_rate), field("rotation", &ClipMediaInfo::rotation));
};

template <>
struct Record<ExportProgress> {
    static constexpr std::string_view name = "ExportProgress";
    // All six members; "outputPath" and "error" are optional.
    static constexpr auto fields = std::make_tuple(
        field("exportId", &ExportProgress::export_id), field("clipId", &ExportProgress::clip_id),
        field("status", &ExportProgress::status), field("progress", &ExportProgress::progress),
        field("outputPath", &ExportProgress::output_path), field("error", &ExportProgress::error));
};

template <>
struct Record<MasterProgress> {
    static constexpr std::string_view name = "MasterProgress";
    // All seven members, with "outputPath", "encodingPath" and "error" optional.
    static constexpr auto fields = std::make_tuple(
        field("id", &MasterProgress::id), field("projectId", &MasterProgress::project_id),
        field("status", &MasterProgress::status), field("progress", &MasterProgress::progress),
        field("outputPath", &MasterProgress::output_path), field("encodingPath", &MasterProgress::encoding_path),
        field("error", &MasterProgress::error));
};

template <>
struct Record<CreateClipRequest> {
    static constexpr std::string_view name = "CreateClipRequest";
    // The two request times, nothing else.
    static constexpr auto fields = std::make_tuple(field("startTimeMs", &CreateClipRequest::start_time_ms),
                                                   field("endTimeMs", &CreateClipRequest::end_time_ms));
};

template <>
struct Record<UpdateClipRequest> {
    static constexpr std::string_view name = "UpdateClipRequest";
    // "editorState" is optional and holds a full ClipEditorState when present.
    static constexpr auto fields = std::make_tuple(
        field("id", &UpdateClipRequest::id), field("startTimeMs", &UpdateClipRequest::start_time_ms),
        field("endTimeMs", &UpdateClipRequest::end_time_ms), field("title", &UpdateClipRequest::title),
        field("notes", &UpdateClipRequest::notes), field("editorState", &UpdateClipRequest::editor_state));
};

template <>
struct Record<AddMarkerRequest> {
    static constexpr std::string_view name = "AddMarkerRequest";
    // The same keys Record<Marker> uses for these four members.
    static constexpr auto fields = std::make_tuple(
        field("timestampMs", &AddMarkerRequest::timestamp_ms), field("markerType", &AddMarkerRequest::marker_type),
        field("text", &AddMarkerRequest::text), field("priority", &AddMarkerRequest::priority));
};

template <>
struct Record<UpdateMarkerRequest> {
    static constexpr std::string_view name = "UpdateMarkerRequest";
    // "id" first, then the four keys of AddMarkerRequest.
    static constexpr auto fields = std::make_tuple(
        field("id", &UpdateMarkerRequest::id), field("timestampMs", &UpdateMarkerRequest::timestamp_ms),
        field("markerType", &UpdateMarkerRequest::marker_type), field("text", &UpdateMarkerRequest::text),
        field("priority", &UpdateMarkerRequest::priority));
};

}  // namespace tarvo::json
