#include "project/unanswered_folders.hpp"

#include <boost/asio/steady_timer.hpp>

#include <sys/vfs.h>

#include <utility>
#include <system_error>
#include <thread>

namespace tarvo {

namespace fs = std::filesystem;

std::string folder_not_answering_message(const fs::path& folder) {
    return "The disk or network share holding " + folder.string() +
           " is not answering. Waiting for it to answer again; nothing is lost.";
}

struct UnansweredFolders::Shared {
    explicit Shared(Executor ex) : executor(std::move(ex)) {}
    Executor executor;
    std::mutex mutex;
    Tell tell;
    // Set by close(): the executor's runtime is being torn down.
    bool closed = false;
    // Folders told as not answering, with the number of calls still waiting on each.
    std::map<fs::path, int> unanswered;
    // Folders with a look still out, with the watch of each. Kept here rather than by the look's
    // thread, which may outlive the runtime that the watch's timer belongs to.
    std::map<fs::path, Call> looking;
};

struct UnansweredFolders::Call::State {
    State(std::shared_ptr<Shared> shared_state, fs::path watched, Executor strand)
        : shared(std::move(shared_state)), folder(std::move(watched)), timer(std::move(strand)) {}
    std::shared_ptr<Shared> shared;
    fs::path folder;
    asio::steady_timer timer;
    // Guarded by shared->mutex.
    bool told = false;
    bool ended = false;
};

UnansweredFolders::UnansweredFolders(Executor ex) : shared_(std::make_shared<Shared>(std::move(ex))) {}

void UnansweredFolders::tell_with(Tell tell) {
    std::lock_guard lock(shared_->mutex);
    shared_->tell = std::move(tell);
}

UnansweredFolders::Call& UnansweredFolders::Call::operator=(Call&& o) noexcept {
    if (this != &o) {
        end();
        state_ = std::move(o.state_);
    }
    return *this;
}

void UnansweredFolders::Call::end() {
    if (!state_) return;
    const std::shared_ptr<State> state = std::move(state_);
    std::lock_guard lock(state->shared->mutex);
    end_locked(state);
}

void UnansweredFolders::Call::end_locked(const std::shared_ptr<State>& state) {
    Shared& shared = *state->shared;
    state->ended = true;
    if (state->told) {
        auto found = shared.unanswered.find(state->folder);
        if (found != shared.unanswered.end() && --found->second == 0) {
            shared.unanswered.erase(found);
            if (shared.tell) shared.tell(state->folder, true);
        }
    }
    // The timer is only touched on its strand. Posted under the mutex, so that close() (which
    // comes before the runtime stops) is after it; once closed, the ended watch's timer goes
    // with the runtime's waiting work.
    if (!shared.closed) asio::post(state->timer.get_executor(), [state] { state->timer.cancel(); });
}

UnansweredFolders::Call UnansweredFolders::watch(fs::path folder, std::chrono::milliseconds wait) {
    Call call;
    call.state_ = std::make_shared<Call::State>(shared_, std::move(folder), asio::make_strand(shared_->executor));
    const std::shared_ptr<Call::State> state = call.state_;
    asio::post(state->timer.get_executor(), [state, wait] {
        state->timer.expires_after(wait);
        state->timer.async_wait([state](boost::system::error_code ec) {
            if (ec) return;
            std::lock_guard lock(state->shared->mutex);
            if (state->ended || state->shared->closed) return;
            state->told = true;
            if (++state->shared->unanswered[state->folder] == 1 && state->shared->tell) {
                state->shared->tell(state->folder, false);
            }
        });
    });
    return call;
}

void UnansweredFolders::look_at(fs::path folder, std::chrono::milliseconds wait) {
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->closed || shared_->looking.contains(folder)) return;
    }
    Call call = watch(folder, wait);
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->closed || shared_->looking.contains(folder)) return;
        shared_->looking.emplace(folder, std::move(call));
    }
    // Holds nothing of the runtime: it may come back after the runtime is gone.
    auto body = [shared = shared_, folder] {
        struct statfs figures {};
        (void)::statfs(folder.c_str(), &figures);
        std::lock_guard lock(shared->mutex);
        const auto found = shared->looking.find(folder);
        if (found == shared->looking.end()) return;  // closed meanwhile: its watch ended then
        std::shared_ptr<Call::State> state = std::move(found->second.state_);
        shared->looking.erase(found);
        if (state) Call::end_locked(state);
    };
    // A thread of its own: a look that never comes back holds no thread the program needs.
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the look is not made (and its watch ends untold).
        Call unmade;
        {
            std::lock_guard lock(shared_->mutex);
            const auto found = shared_->looking.find(folder);
            if (found == shared_->looking.end()) return;
            unmade = std::move(found->second);
            shared_->looking.erase(found);
        }
    }
}

void UnansweredFolders::close() {
    std::lock_guard lock(shared_->mutex);
    if (shared_->closed) return;
    shared_->closed = true;
    // What it captures (the window's event sink) goes now, not with a late look's thread.
    shared_->tell = nullptr;
    shared_->unanswered.clear();
    // The looks' watches end untold; their timers go with the runtime's waiting work.
    for (auto& [folder, call] : shared_->looking) {
        if (call.state_) Call::end_locked(std::exchange(call.state_, nullptr));
    }
    shared_->looking.clear();
}

}  // namespace tarvo
