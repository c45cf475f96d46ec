/*
 * Builds the shared fixture for recording tests: a temporary folder tree named Show with its
 * working subfolders, a migrated project database holding one ready project row, and an open
 * recording session whose id the tests use. Events emitted through the app handle land in a
 * mutex-guarded list. Tests empty that list with take or read its names. The destructor shuts the
 * runtime down before any member is destroyed.
 */
#include "recording/support/recording_fixture.hpp"

#include "database/migrations.hpp"
#include "database/projects.hpp"
#include "model/clock.hpp"

#include <fstream>

namespace tarvo::testing {

void CollectingEvents::emit(std::string name, std::string payload_json) {
    std::lock_guard lock(mutex_);
    // The payload is parsed at once, so a payload that is not valid JSON makes emit throw from
    // nlohmann::json::parse instead of being stored.
    events_.push_back(CollectedEvent{std::move(name), nlohmann::json::parse(payload_json)});
}

std::vector<CollectedEvent> CollectingEvents::take() {
    std::lock_guard lock(mutex_);
    // Swaps in an empty vector under the lock, so each event is returned by exactly one take and a
    // later call sees only newer events.
    return std::exchange(events_, {});
}

std::vector<std::string> CollectingEvents::names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& event : events_) names.push_back(event.name);
    return names;
}

// app_ takes events_ and runtime_, which are declared before it in the class and so are already
// constructed here.
RecordingFixture::RecordingFixture() : app_(nullptr, events_, &runtime_) {
    const std::filesystem::path root = dir_.path() / "Show";
    for (const char* folder : {"recording", "thumbnails", "exports", "logs", "temp"}) {
        std::filesystem::create_directories(root / folder);
    }
    Project project;
    project.id = "22222222-2222-4222-8222-222222222222";
    project.name = "Show";
    project.platform = "twitch";
    project.channel_name = "channel";
    project.source_url = "https://www.twitch.tv/channel";
    project.selected_quality = "best";
    project.recording_path = (root / "recording").string();
    project.status = "ready";
    project.created_at_utc = now_utc_rfc3339();
    project.updated_at_utc = project.created_at_utc;

    project_.root_dir = root;
    project_.database_path = root / "project.db";
    project_.project = project;
    // Short-circuiting means insert_project runs only after migration succeeded; either failure
    // throws, so no test runs against a half-built project.
    if (!migrate(project_.database_path).ok() || !insert_project(project_.database_path, project).ok()) {
        throw std::runtime_error("could not create the test project");
    }
    auto session = begin_recording_session(project_.database_path, project.id);
    if (!session.ok()) throw std::runtime_error("could not open a recording session");
    session_id_ = *session;
}

RecordingFixture::~RecordingFixture() { runtime_.shutdown(); }

void RecordingFixture::write_recording_file(const std::string& name, const std::string& content) const {
    // Binary mode keeps the content byte for byte; an existing file of that name is truncated, and
    // the temporary stream is closed at the end of the statement.
    std::ofstream(recording_dir() / name, std::ios::binary) << content;
}

}  // namespace tarvo::testing
