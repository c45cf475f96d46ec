// The project store's commands: opening a project, its snapshot, markers, notes and clips.
// Each reads its arguments first, in the order of its argument list, then runs its body in
// src/project (opening a project: lib/open_project, above the jobs it settles) and answers
// with the result's JSON form.
#include "lib/commands/commands.hpp"

#include "lib/app_state.hpp"
#include "lib/open_project.hpp"
#include "model/records.hpp"
#include "project/clip_editing.hpp"
#include "project/manual_clips.hpp"
#include "project/project_snapshot.hpp"
#include "project/timeline_clips.hpp"
#include "project/timeline_markers.hpp"

namespace tarvo::commands {

// Passes the whole handle rather than the state alone. A missing path argument fails before
// anything is opened.
Task<CommandResult> open_project(AppHandle app, CommandArgs args) {
    TARVO_CO_TRY(std::string path, args.text("path"));
    TARVO_CO_TRY(ProjectSnapshot snapshot, co_await tarvo::open_project(app, std::move(path)));
    co_return json_record(snapshot);
}

namespace {

// `outputsOnly: true` asks for the part of the snapshot that jobs change; anything else, or no
// argument, for the whole snapshot.
bool outputs_only(const CommandArgs& args) {
    // A non-object payload, a missing key, a non-boolean value or false all give the whole
    // snapshot. For example, {"outputsOnly": 1} does not count as true here.
    const nlohmann::json& payload = args.payload();
    if (!payload.is_object()) return false;
    const auto found = payload.find("outputsOnly");
    return found != payload.end() && found->is_boolean() && found->get<bool>();
}

// Moves the fields that jobs change out of the snapshot. Taking the snapshot by value lets the
// caller hand it over without a copy.
ProjectOutputs outputs_of(ProjectSnapshot snapshot) {
    ProjectOutputs outputs;
    outputs.project_id = std::move(snapshot.project.id);
    outputs.clips = std::move(snapshot.clips);
    outputs.disk_usage_bytes = snapshot.disk_usage_bytes;
    outputs.preview_url = std::move(snapshot.preview_url);
    outputs.preview_kind = std::move(snapshot.preview_kind);
    outputs.master_recording = std::move(snapshot.master_recording);
    outputs.source_segments_available = snapshot.source_segments_available;
    outputs.full_recording_segment_ids = std::move(snapshot.full_recording_segment_ids);
    return outputs;
}

}  // namespace

Task<CommandResult> get_project_snapshot(AppHandle app, CommandArgs args) {
    // The flag is read before the snapshot is fetched, which keeps the arguments-first order. A
    // missing flag is never an error.
    const bool outputs = outputs_only(args);
    TARVO_CO_TRY(ProjectSnapshot snapshot, co_await current_snapshot(app.state(), false));
    if (outputs) co_return json_record(outputs_of(std::move(snapshot)));
    co_return json_record(snapshot);
}

// Closing needs the handle, as opening does, and answers null once it succeeds. Its error passes
// through unchanged.
Task<CommandResult> close_project(AppHandle app, CommandArgs) {
    TARVO_CO_CHECK(co_await tarvo::close_project(app));
    co_return json_null();
}

// Marker requests arrive as one nested record under the key request, and the created marker is
// answered in full.
Task<CommandResult> add_marker(AppHandle app, CommandArgs args) {
    TARVO_CO_TRY(AddMarkerRequest request, args.get<AddMarkerRequest>("request"));
    TARVO_CO_TRY(Marker marker, co_await create_marker(app.state(), std::move(request)));
    co_return json_record(marker);
}

Task<CommandResult> add_note(AppHandle app, CommandArgs args) {
    // timestampMs is read before text, as in the argument list. A fractional or out-of-range
    // timestamp is refused by the strict integer reader.
    TARVO_CO_TRY(std::int64_t timestamp_ms, args.integer("timestampMs"));
    TARVO_CO_TRY(std::string text, args.text("text"));
    TARVO_CO_TRY(Marker marker, co_await tarvo::add_note(app.state(), timestamp_ms, std::move(text)));
    co_return json_record(marker);
}

// Answers with the marker as it stands after the update.
Task<CommandResult> update_marker(AppHandle app, CommandArgs args) {
    TARVO_CO_TRY(UpdateMarkerRequest request, args.get<UpdateMarkerRequest>("request"));
    TARVO_CO_TRY(Marker marker, co_await tarvo::update_marker(app.state(), std::move(request)));
    co_return json_record(marker);
}

Task<CommandResult> delete_marker(AppHandle app, CommandArgs args) {
    // Deletes answer null, and an error from the project module passes through unchanged.
    TARVO_CO_TRY(std::string id, args.text("id"));
    TARVO_CO_CHECK(co_await tarvo::delete_marker(app.state(), std::move(id)));
    co_return json_null();
}

Task<CommandResult> create_clip(AppHandle app, CommandArgs args) {
    TARVO_CO_TRY(CreateClipRequest request, args.get<CreateClipRequest>("request"));
    // Answers with the created clip's full record.
    TARVO_CO_TRY(Clip clip, co_await tarvo::create_clip(app.state(), request));
    co_return json_record(clip);
}

Task<CommandResult> update_clip(AppHandle app, CommandArgs args) {
    TARVO_CO_TRY(UpdateClipRequest request, args.get<UpdateClipRequest>("request"));
    TARVO_CO_TRY(Clip clip, co_await tarvo::update_clip(app.state(), std::move(request)));
    co_return json_record(clip);
}

Task<CommandResult> delete_clip(AppHandle app, CommandArgs args) {
    TARVO_CO_TRY(std::string id, args.text("id"));
    TARVO_CO_CHECK(co_await tarvo::delete_clip(app.state(), std::move(id)));
    co_return json_null();
}

// Answers with the value the module returns as stored, written as a bare JSON integer rather than
// the timestamp that was sent.
Task<CommandResult> start_manual_clip(AppHandle app, CommandArgs args) {
    TARVO_CO_TRY(std::int64_t timestamp_ms, args.integer("timestampMs"));
    TARVO_CO_TRY(std::int64_t stored, co_await tarvo::start_manual_clip(app.state(), timestamp_ms));
    co_return json_integer(stored);
}

// Ends the clip against the IN point held in the state's manual_clip_start slot and answers with
// the resulting clip.
Task<CommandResult> end_manual_clip(AppHandle app, CommandArgs args) {
    TARVO_CO_TRY(std::int64_t timestamp_ms, args.integer("timestampMs"));
    TARVO_CO_TRY(Clip clip, co_await tarvo::end_manual_clip(app.state(), timestamp_ms));
    co_return json_record(clip);
}

// Always answers null, whether or not an IN point was set.
Task<CommandResult> cancel_manual_clip(AppHandle app, CommandArgs) {
    co_await tarvo::cancel_manual_clip(app.state());
    co_return json_null();
}

Task<CommandResult> create_retrospective_clip(AppHandle app, CommandArgs args) {
    // currentTimeMs is read before seconds, and both must be strict integers before the project
    // module is called.
    TARVO_CO_TRY(std::int64_t current_time_ms, args.integer("currentTimeMs"));
    TARVO_CO_TRY(std::int64_t seconds, args.integer("seconds"));
    TARVO_CO_TRY(Clip clip, co_await tarvo::create_retrospective_clip(app.state(), current_time_ms, seconds));
    co_return json_record(clip);
}

}  // namespace tarvo::commands
