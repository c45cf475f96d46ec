// The user's edits take turns per project: those of one project are saved in the order they
// came, each after the one before it, while another project's edits never wait behind them.
// Another program holding one project's database holds up that project's edits only.
#pragma once

#include "runtime/turn_queue.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace tarvo {

// One project's edits.
struct ProjectEdits {
    explicit ProjectEdits(Executor ex) : turns(std::move(ex)) {}

    TurnQueue turns;
    // Set when, after the exit began, the project's database still refused an edit: the
    // project's edits after it are named as unsaved without trying, so that however many wait,
    // the exit names them all within its time. Another project's edits still try.
    std::atomic<bool> refused_at_exit{false};
    // When the user made the edit whose turn it is: its time to wait for the database counts
    // from then, not from its turn. Set by the turn's holder only.
    std::atomic<std::chrono::steady_clock::time_point> made_at{std::chrono::steady_clock::now()};
};

class ProjectEditQueues {
public:
    explicit ProjectEditQueues(Executor ex) : ex_(std::move(ex)) {}
    ProjectEditQueues(const ProjectEditQueues&) = delete;
    ProjectEditQueues& operator=(const ProjectEditQueues&) = delete;

    // The edits of the project in `folder` (its canonical root; empty for edits made with no
    // project open). Thread-safe; the same object for the same folder for the program's life.
    std::shared_ptr<ProjectEdits> of(const std::filesystem::path& folder) {
        std::lock_guard lock(mutex_);
        std::shared_ptr<ProjectEdits>& edits = by_folder_[folder];
        if (!edits) edits = std::make_shared<ProjectEdits>(ex_);
        last_folder_ = folder;
        return edits;
    }

    // The folder of the last project asked for: where the edits that came last wait.
    std::filesystem::path last_folder() const {
        std::lock_guard lock(mutex_);
        return last_folder_;
    }

    // Whether every project's turns are done.
    bool idle() const {
        for (const auto& edits : all()) {
            if (!edits->turns.idle()) return false;
        }
        return true;
    }

    // Completes once every turn taken so far, of every project, is done; each project's
    // edits go on on their own meanwhile.
    Task<void> all_done() const {
        const std::vector<std::shared_ptr<ProjectEdits>> every = all();
        for (const auto& edits : every) co_await edits->turns.all_done();
    }

private:
    std::vector<std::shared_ptr<ProjectEdits>> all() const {
        std::lock_guard lock(mutex_);
        std::vector<std::shared_ptr<ProjectEdits>> every;
        for (const auto& [folder, edits] : by_folder_) every.push_back(edits);
        return every;
    }

    Executor ex_;
    mutable std::mutex mutex_;
    std::map<std::filesystem::path, std::shared_ptr<ProjectEdits>> by_folder_;
    std::filesystem::path last_folder_;
};

}  // namespace tarvo
