#include "project/unanswered_folders.hpp"

#include <boost/asio/steady_timer.hpp>

#include <sys/vfs.h>

#include <set>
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
    // Folders told as not answering, with the number of calls still waiting on each.
    std::map<fs::path, int> unanswered;
    // Folders with a look still out.
    std::set<fs::path> looking;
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
    {
        std::lock_guard lock(state->shared->mutex);
        state->ended = true;
        if (state->told) {
            auto found = state->shared->unanswered.find(state->folder);
            if (found != state->shared->unanswered.end() && --found->second == 0) {
                state->shared->unanswered.erase(found);
                if (state->shared->tell) state->shared->tell(state->folder, true);
            }
        }
    }
    // The timer is only touched on its strand.
    asio::post(state->timer.get_executor(), [state] { state->timer.cancel(); });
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
            if (state->ended) return;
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
        if (!shared_->looking.insert(folder).second) return;
    }
    Call call = watch(folder, wait);
    auto body = [shared = shared_, folder, call = std::move(call)]() mutable {
        struct statfs figures {};
        (void)::statfs(folder.c_str(), &figures);
        {
            std::lock_guard lock(shared->mutex);
            shared->looking.erase(folder);
        }
        call.end();
    };
    // A thread of its own: a look that never comes back holds no thread the program needs.
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the look is not made (and its watch ends untold).
        std::lock_guard lock(shared_->mutex);
        shared_->looking.erase(folder);
    }
}

}  // namespace tarvo
