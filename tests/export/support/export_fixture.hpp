// An application state with an open project of real segments, an event sink that keeps
// every event, and helpers to start exports, wait for their final event and read their
// rows. Stand-in tools are put first in the tool folders of the exports.
#pragma once

#include "export/support/export_media.hpp"
#include "lib/app_handle.hpp"
#include "lib/app_state.hpp"
#include "lib/commands/commands.hpp"
#include "lib/events.hpp"
#include "lib/setup.hpp"
#include "support/process_probe.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <functional>
#include <mutex>

namespace tarvo::testing {

// One emitted event, with its payload already parsed from JSON.
struct Event {
    std::string name;
    nlohmann::json payload;
};

// Thread-safe sink: each emit is appended under the mutex and every waiter is woken.
class KeptEvents final : public EventSink {
public:
    void emit(std::string name, std::string payload_json) override {
        std::lock_guard lock(mutex_);
        // json::parse throws on text that is not JSON; the lock_guard still releases the mutex
        // when it does.
        events_.push_back(Event{std::move(name), nlohmann::json::parse(payload_json)});
        changed_.notify_all();
    }
    // Returns a copy, so callers iterate without holding the lock.
    std::vector<Event> all() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // The events of one export, in order.
    std::vector<Event> of_export(const std::string& export_id) const {
        std::vector<Event> found;
        for (auto& e : all()) {
            // Non-object payloads and ones without "exportId" compare against "" and are left out.
            if (e.payload.is_object() && e.payload.value("exportId", "") == export_id) found.push_back(e);
        }
        return found;
    }
    // The predicate runs with mutex_ held against the live list, so it must not call all() or
    // of_export(); the mutex is not recursive. Returns false on timeout.
    bool wait_for(const std::function<bool(const std::vector<Event>&)>& ready,
                  std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return ready(events_); });
    }

private:
    // Mutable so the const readers can lock it.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
};

inline bool is_final_export_event(const Event& e) {
    return e.name == "export-completed" || e.name == "export-failed";
}

class ExportFixture : public ::testing::Test {
protected:
    // scratch_ is declared before project_, so its path exists when project_ is built here.
    ExportFixture() : project_(scratch_.path(), "Show: It's On") {
        auto made = setup_app_state(runtime_, TARVO_BINARY_DIR);
        // A failed setup throws, which fails the test before any body runs.
        if (!made.ok()) throw std::runtime_error(made.error().display());
        state_ = std::move(made).value();
        app_ = AppHandle(state_, events_, &runtime_);
        session_ = project_.finished_session();
        active_.root_dir = project_.root();
        active_.database_path = project_.db();
        active_.project = project_.project();
        // Installs the active project under the project lock; `s` is a reference, which holds
        // because run() blocks until the task ends.
        run([](AppState& s, ActiveProject p) -> Task<void> {
            auto slot = co_await s.project.lock();
            *slot = std::move(p);
        }(*state_, active_));
    }
    ~ExportFixture() override {
        // Every remaining job is taken out, cancelled and joined before the runtime shuts down, so
        // no job is left running on a stopped runtime.
        for (auto& job : run(state_->export_jobs.take_all())) {
            job.cancel.fire();
            job.task.join_blocking();
        }
        runtime_.shutdown();
    }

    template <typename T>
    T run(Task<T> task) {
        return block_on(runtime_.new_strand(), std::move(task));
    }

    // Puts `dir` before every other tool folder of the exports and the commands.
    void use_tool_dir(const std::filesystem::path& dir) {
        // A fresh copy, so anything still holding the old paths keeps them; the state and the
        // export jobs then share the new one.
        auto paths = std::make_shared<ToolPaths>(*state_->tool_paths);
        paths->dirs.insert(paths->dirs.begin(), dir);
        state_->tool_paths = paths;
        state_->export_jobs.tool_paths = paths;
    }

    // A stand-in tool in a folder of its own that comes first.
    std::filesystem::path stand_in(const std::string& tool, const std::string& script) {
        const auto dir = scratch_.path() / "bin";
        std::filesystem::create_directories(dir);
        write_script(dir / tool, "#!/bin/sh\n" + script);
        use_tool_dir(dir);
        return dir / tool;
    }

    Result<std::string> start(const std::string& clip_id) { return run(tarvo::start_export(app_, clip_id)); }

    // Like start(), but throws with the error text so the test cannot go on without an id.
    std::string started(const std::string& clip_id) {
        auto id = start(clip_id);
        if (!id.ok()) throw std::runtime_error("start_export: " + id.error().display());
        return *id;
    }

    // Waits for the export's final event and returns it.
    Event final_event(const std::string& export_id, std::chrono::milliseconds limit = std::chrono::seconds(120)) {
        // Scans the live list inside wait_for, so it reads events_ directly rather than calling
        // of_export().
        auto done = [&](const std::vector<Event>& events) {
            for (auto& e : events) {
                if (is_final_export_event(e) && e.payload["exportId"] == export_id) return true;
            }
            return false;
        };
        if (!events_->wait_for(done, limit)) throw std::runtime_error("no final event for export " + export_id);
        // Second pass after the lock is released; returns the first final event of this export in
        // emit order.
        for (auto& e : events_->of_export(export_id)) {
            if (is_final_export_event(e)) return e;
        }
        // The wait only succeeds once a final event for this id is kept, and events are never
        // removed.
        throw std::logic_error("unreachable");
    }

    // The export's job task, awaited.
    void join(const std::string& export_id) {
        // take() removes the job; if it is already gone, nothing is joined.
        auto job = run(state_->export_jobs.take(export_id));
        if (job) job->task.join_blocking();
    }

    Result<JsonText> cancel(const std::string& export_id) {
        return run(commands::cancel_export(app_, CommandArgs("cancel_export", {{"exportId", export_id}})));
    }

    nlohmann::json export_row(const std::string& export_id) const {
        nlohmann::json row;
        row["status"] = project_.scalar("SELECT status FROM exports WHERE id = '" + export_id + "'");
        // std::stod throws if the column text is not a number.
        row["progress"] = std::stod(project_.scalar("SELECT progress FROM exports WHERE id = '" + export_id + "'"));
        row["error"] = project_.scalar("SELECT error_message FROM exports WHERE id = '" + export_id + "'");
        row["completed"] = project_.scalar("SELECT completed_at_utc FROM exports WHERE id = '" + export_id + "'");
        row["output"] = project_.scalar("SELECT output_path FROM exports WHERE id = '" + export_id + "'");
        return row;
    }

    std::filesystem::path temp(const std::string& name) const { return project_.root() / "temp" / name; }

    // Declared first, so it is built before every other member and destroyed after them.
    Runtime runtime_{4, 2};
    std::shared_ptr<AppState> state_;
    std::shared_ptr<KeptEvents> events_ = std::make_shared<KeptEvents>();
    AppHandle app_;
    ScratchFolder scratch_;
    ProjectFolder project_;
    std::string session_;
    ActiveProject active_;
};

}  // namespace tarvo::testing
