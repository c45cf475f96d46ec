// A map of running jobs by id behind its own awaitable mutex, shared by AppState and the
// tasks that start jobs, together with the read-only tool folders the jobs run their tools
// from. The lock is held only for one look-up, insertion, removal, sweep or count, never
// across other work.
#pragma once

#include "runtime/async_mutex.hpp"
#include "runtime/exit_gate.hpp"
#include "runtime/signal.hpp"
#include "runtime/source_turns.hpp"

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarvo {

template <typename Job, typename ToolFolders>
struct SharedJobMap {
    using Table = std::unordered_map<std::string, Job>;

    std::shared_ptr<AsyncGuarded<Table>> jobs;
    ToolFolders tool_paths;
    std::shared_ptr<const ExitGate> exit_gate;
    // The turns on source segments between builds, exports and the clean-up; setup gives
    // both maps the same one.
    std::shared_ptr<SourceTurns> source_turns = std::make_shared<SourceTurns>();

    static SharedJobMap make(Executor ex, ToolFolders tool_paths, std::shared_ptr<const ExitGate> gate) {
        return SharedJobMap{std::make_shared<AsyncGuarded<Table>>(std::move(ex)), std::move(tool_paths),
                            std::move(gate)};
    }

    // Stores a started job under `id`, replacing (and dropping) an entry already there.
    // Once exit has begun the job is refused and its signal fired, so it stops at once.
    Task<Status> insert(std::string id, Job job) const {
        auto table = co_await jobs->lock();
        if (auto admitted = exit_gate->admit(); !admitted.ok()) {
            table.unlock();
            job.cancel.fire();
            co_return admitted;
        }
        table->insert_or_assign(std::move(id), std::move(job));
        co_return ok_status();
    }

    // Stores `job` under `id` unless a job stored there is still running, looked up and
    // stored in one step under the lock, so that two starters can never both store a running
    // job for one id. False when a running job is there (`job` is dropped, its signal not
    // fired); refused like insert once exit has begun.
    Task<Result<bool>> insert_if_idle(std::string id, Job job) const {
        auto table = co_await jobs->lock();
        auto it = table->find(id);
        if (it != table->end() && !it->second.task.finished()) co_return false;
        if (auto admitted = exit_gate->admit(); !admitted.ok()) {
            table.unlock();
            job.cancel.fire();
            co_return std::move(admitted).error();
        }
        table->insert_or_assign(std::move(id), std::move(job));
        co_return true;
    }

    // Removes the entry of `id` only when it holds this very job (its task handle), so that a
    // starter that gives up cannot remove a job stored after its own.
    Task<void> remove_if_same(std::string id, const Job& job) const {
        auto table = co_await jobs->lock();
        auto it = table->find(id);
        if (it != table->end() && it->second.task.same_as(job.task)) table->erase(it);
    }

    // Removes the entry of `id` and hands it back, if there is one.
    Task<std::optional<Job>> take(std::string id) const {
        auto table = co_await jobs->lock();
        auto it = table->find(id);
        if (it == table->end()) co_return std::nullopt;
        std::optional<Job> job(std::move(it->second));
        table->erase(it);
        co_return job;
    }

    // Empties the map and hands every entry back.
    Task<std::vector<Job>> take_all() const {
        auto table = co_await jobs->lock();
        std::vector<Job> taken;
        taken.reserve(table->size());
        for (auto& [id, job] : *table) taken.push_back(std::move(job));
        table->clear();
        co_return taken;
    }

    // Drops every entry whose task has ended, whatever its outcome.
    Task<void> prune_finished() const {
        auto table = co_await jobs->lock();
        std::erase_if(*table, [](const auto& entry) { return entry.second.task.finished(); });
    }

    Task<bool> contains(std::string id) const {
        auto table = co_await jobs->lock();
        co_return table->contains(id);
    }

    Task<std::size_t> size() const {
        auto table = co_await jobs->lock();
        co_return table->size();
    }
};

}  // namespace tarvo
