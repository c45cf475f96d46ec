/*
 * Implements the full-recording test fixture: a collecting event sink, recording projects from
 * generated media, queuing exports, waiting on jobs, and an ffprobe helper. The fixture owns a
 * runtime, an application handle wired to the collecting sink, and a job map built in the
 * constructor. Tests queue exports into that map, then wait_for_jobs joins every task before the
 * row or the events are read. The destructor also waits for jobs before shutting the runtime down.
 */
#include "master/support/master_fixture.hpp"

#include "database/masters.hpp"
#include "master/queue_master_export.hpp"
#include "recording/segment_indexing.hpp"

#include <array>
#include <cstdio>

namespace tarvo::testing {

// The payload is parsed on receipt, so a malformed payload throws from emit. The mutex serializes
// emits from runtime threads against calls to all().
void CollectingEvents::emit(std::string name, std::string payload_json) {
    std::lock_guard lock(mutex_);
    events_.push_back(CollectedEvent{std::move(name), nlohmann::json::parse(payload_json)});
}

std::vector<CollectedEvent> CollectingEvents::all() const {
    std::lock_guard lock(mutex_);
    // Returns a copy taken under the lock, so callers can iterate while further events arrive.
    return events_;
}

MasterFixture::MasterFixture() : app_(nullptr, events_, &runtime_) {
    // The job map shares the fixture runtime's executor and the fixture's exit gate, and starts
    // with default tool paths.
    jobs_ = new_master_job_map(runtime_.executor(), std::make_shared<const ToolPaths>(), gate_);
}

MasterFixture::~MasterFixture() {
    // Jobs are joined before shutdown, so no job task is still pending when the runtime stops.
    wait_for_jobs();
    runtime_.shutdown();
}

RecordedProject MasterFixture::record(const SourceSpec& spec, const std::string& name) {
    RecordedProject project = make_recorded_project(dir_.path() / "projects" / name, name);
    record_more(project, spec);
    return project;
}

void MasterFixture::record_more(const RecordedProject& project, const SourceSpec& spec) {
    auto existing = list_segments(project.project.database_path);
    // A restarted segmenter numbers on past what is listed; numbers jump.
    std::int64_t next = 0;
    // With 3 segments already listed, the next run starts numbering at 103, leaving a gap. A
    // failed listing is treated as empty and starts at 0.
    if (existing.ok() && !existing->empty()) next = static_cast<std::int64_t>(existing->size()) + 100;
    segment_like_the_recorder(project.recording_dir(), generated_source(spec), next);
    auto tools = std::make_shared<const ToolPaths>();
    auto indexed = run(index_segments_left_by_crash(project.project, project.session_id, tools));
    // Throws instead of returning an error, so a recording that produced no indexed segments fails
    // the test during setup.
    if (!indexed.ok() || indexed->empty()) throw std::runtime_error("the recorder's indexer indexed nothing");
}

void MasterFixture::use_tool_dir(const std::filesystem::path& dir) {
    // Replaces the map's tool paths with a single search directory, which affects exports queued
    // after this call.
    jobs_.tool_paths = std::make_shared<const ToolPaths>(ToolPaths{{dir}});
}

Result<std::string> MasterFixture::queue(const RecordedProject& project) {
    return run(queue_master_export(app_, project.project, jobs_));
}

void MasterFixture::wait_for_jobs() {
    // The table is locked on a fresh strand and only the task handles are copied out. The lock is
    // released before joining, so no join runs while the table is held.
    auto table = block_on(runtime_.new_strand(), jobs_.jobs->lock());
    std::vector<TaskHandle> tasks;
    for (const auto& [id, job] : *table) tasks.push_back(job.task);
    table.unlock();
    for (const auto& task : tasks) task.join_blocking();
}

std::string MasterFixture::build(const RecordedProject& project) {
    auto id = queue(project);
    if (!id.ok()) throw std::runtime_error("queue_master_export failed: " + id.error().display());
    wait_for_jobs();
    return *id;
}

MasterRecording MasterFixture::row(const RecordedProject& project) const {
    auto master = load_recording_master(project.project.database_path);
    if (!master.ok() || !master->has_value()) throw std::runtime_error("no full-recording row");
    return **master;
}

std::vector<CollectedEvent> MasterFixture::master_events() const {
    std::vector<CollectedEvent> found;
    for (auto& event : events_->all()) {
        // rfind at position 0 matches only names that start with master-, and the events keep the
        // order in which they arrived.
        if (event.name.rfind("master-", 0) == 0) found.push_back(event);
    }
    return found;
}

std::vector<std::string> MasterFixture::master_event_names() const {
    std::vector<std::string> names;
    for (const auto& event : master_events()) names.push_back(event.name);
    return names;
}

ProbedMedia probe_media(const std::filesystem::path& file) {
    const std::string command = "ffprobe -v error -show_entries stream=codec_type,codec_name,width,height:format=duration "
                                "-of json '" + file.string() + "'";
    // Runs ffprobe through the shell and reads its whole JSON answer, asking only for stream type,
    // codec, size and the container duration.
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("popen failed");
    std::string text;
    std::array<char, 4096> buffer{};
    for (std::size_t n; (n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) text.append(buffer.data(), n);
    pclose(pipe);
    const auto answer = nlohmann::json::parse(text);
    ProbedMedia media;
    for (const auto& stream : answer["streams"]) {
        // Only the first video stream and the first audio stream are recorded; later streams of
        // the same type are skipped because the codec is already set.
        if (stream["codec_type"] == "video" && media.video_codec.empty()) {
            media.video_codec = stream["codec_name"];
            media.width = stream["width"];
            media.height = stream["height"];
        } else if (stream["codec_type"] == "audio" && media.audio_codec.empty()) {
            media.audio_codec = stream["codec_name"];
        }
    }
    if (answer.contains("format") && answer["format"].contains("duration")) {
        // The duration arrives as a JSON string, hence get<std::string> and stod. A file without
        // one keeps a duration of 0.
        media.duration = std::stod(answer["format"]["duration"].get<std::string>());
    }
    return media;
}

}  // namespace tarvo::testing
