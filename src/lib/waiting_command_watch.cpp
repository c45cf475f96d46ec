/*
 * While a command is still waiting, this repeatedly looks at the folder it works in, so that a
 * folder that does not answer reaches unanswered_folders. The constructor makes a shared State
 * with the named folder and a timer on a strand, then posts the first arm onto that strand. Each
 * expiry spawns look, which uses the named folder or else the open project's root, then re-arms
 * unless done is set. The destructor sets done and posts a cancel, so the timer is touched only on
 * its strand. The shared_ptr copies held by the handlers keep State alive after the watch is gone.
 */
#include "lib/waiting_command_watch.hpp"

#include "lib/app_state.hpp"
#include "project/unanswered_folders.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <filesystem>
#include <optional>

// g++ 12 mistakes Asio's recycling frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarvo {

namespace fs = std::filesystem;

namespace {

// The folder a command names in its arguments: the project it opens, the storage location
// it records into.
std::optional<fs::path> named_folder(const CommandArgs& args) {
    const nlohmann::json& payload = args.payload();
    if (!payload.is_object()) return std::nullopt;
    const nlohmann::json* text = nullptr;
    // Only open_project's "path" and start_recording's request.storageLocation name a folder; a
    // missing, non-string or empty value gives nullopt, so look falls back to the open project.
    if (args.command() == "open_project" && payload.contains("path")) {
        text = &payload["path"];
    } else if (args.command() == "start_recording" && payload.contains("request") && payload["request"].is_object() &&
               payload["request"].contains("storageLocation")) {
        text = &payload["request"]["storageLocation"];
    }
    if (text == nullptr || !text->is_string() || text->get_ref<const std::string&>().empty()) return std::nullopt;
    return fs::path(text->get<std::string>());
}

}  // namespace

struct WaitingCommandWatch::State : std::enable_shared_from_this<State> {
    State(AppHandle handle, std::optional<fs::path> named)
        : app(std::move(handle)), folder(std::move(named)), timer(app.runtime().new_strand()) {}

    void arm() {
        timer.expires_after(kFolderAnswerWait);
        timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            // An aborted wait (the destructor's cancel) or a set done flag ends the chain: no look
            // is spawned and nothing re-arms.
            if (ec || self->done.load(std::memory_order_acquire)) return;
            asio::co_spawn(self->timer.get_executor(), look(self), asio::detached);
        });
    }

    static Task<void> look(std::shared_ptr<State> self) {
        std::optional<fs::path> looked_at = self->folder;
        if (!looked_at) {
            Result<ActiveProject> open = co_await active_project(self->app.state());
            if (open.ok()) looked_at = open->root_dir;
        }
        if (looked_at) self->app.state().unanswered_folders->look_at(*looked_at);
        if (!self->done.load(std::memory_order_acquire)) self->arm();
    }

    AppHandle app;
    std::optional<fs::path> folder;
    asio::steady_timer timer;  // touched only on its strand
    std::atomic<bool> done{false};
};

WaitingCommandWatch::WaitingCommandWatch(const AppHandle& app, const CommandArgs& args) {
    // With no shared state no State is made, and the destructor then does nothing.
    if (!app.shared_state()) return;
    state_ = std::make_shared<State>(app, named_folder(args));
    asio::post(state_->timer.get_executor(), [state = state_] { state->arm(); });
}

WaitingCommandWatch::~WaitingCommandWatch() {
    if (!state_) return;
    state_->done.store(true, std::memory_order_release);
    asio::post(state_->timer.get_executor(), [state = state_] { state->timer.cancel(); });
}

}  // namespace tarvo
