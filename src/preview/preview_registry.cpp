/*
 * Implements the preview registry's shared state and its operations: locks on the token map,
 * registration of targets, and the coordination between file turns and streaming responses. The
 * coroutines copy the state pointer before suspending, so the state lives for as long as they
 * wait. A registration canonicalizes its target on the blocking pool, reuses a matching session
 * found under the read lock, and otherwise inserts a new token under the write lock. close_files
 * marks closing and stops every tracked stream before it waits for the exclusive file lock, so a
 * stream that starts meanwhile stops at once.
 */
#include "preview/preview_server.hpp"

#include "model/ids.hpp"

namespace tarvo {

namespace fs = std::filesystem;

std::string_view preview_kind_name(PreviewKind kind) {
    return kind == PreviewKind::Master ? "master" : "hls";
}

PreviewRegistry::PreviewRegistry(asio::thread_pool& blocking_pool)
    : state_(std::make_shared<State>(blocking_pool)) {}

Task<PreviewRegistry::Locked> PreviewRegistry::read() const {
    // The local copy keeps the state alive across the await; the returned Locked points into it.
    auto state = state_;
    AsyncRwLock::Guard guard = co_await state->lock.read();
    co_return Locked(std::move(guard), &state->sessions);
}

Task<PreviewRegistry::Locked> PreviewRegistry::write() const {
    auto state = state_;
    AsyncRwLock::Guard guard = co_await state->lock.write();
    co_return Locked(std::move(guard), &state->sessions);
}

namespace {

std::string preview_address(const PreviewServer& server, const std::string& token, PreviewKind kind) {
    return server.base_url + "/" + token + (kind == PreviewKind::Master ? "/master.mp4" : "/live.m3u8");
}

Task<Result<std::string>> register_preview(const PreviewServer& server, fs::path target, PreviewKind kind) {
    auto canonicalize = [target = std::move(target)]() -> Result<fs::path> {
        std::error_code ec;
        fs::path canonical = fs::canonical(target, ec);
        if (ec) return AppError::io(ec);
        return canonical;
    };
    Result<fs::path> canonical = co_await run_blocking(server.registry.blocking_pool(), std::move(canonicalize));
    if (!canonical) co_return canonical.error();

    PreviewSession wanted;
    wanted.kind = kind;
    wanted.path = std::move(*canonical);

    {
        // Scoped so that the read guard is released before write() is awaited below.
        auto sessions = co_await server.registry.read();
        for (const auto& [token, session] : *sessions) {
            if (session == wanted) co_return preview_address(server, token, kind);
        }
    }

    // Not looked up again under the write lock: two registrations of one target racing each other
    // may both insert, and both addresses then work.
    std::string token = new_token();
    {
        auto sessions = co_await server.registry.write();
        // insert_or_assign rather than insert, so a token already in the map would be overwritten,
        // not kept.
        sessions->insert_or_assign(token, std::move(wanted));
    }
    co_return preview_address(server, token, kind);
}

}  // namespace

Task<Result<std::string>> register_hls_preview(const PreviewServer& server, fs::path folder) {
    Result<std::string> address = co_await register_preview(server, std::move(folder), PreviewKind::Hls);
    co_return address;
}

Task<Result<std::string>> register_master_preview(const PreviewServer& server, fs::path file) {
    Result<std::string> address = co_await register_preview(server, std::move(file), PreviewKind::Master);
    co_return address;
}

Task<PreviewFileTurn> PreviewRegistry::file_turn() const {
    auto state = state_;
    PreviewFileTurn turn;
    AsyncRwLock::Guard guard = co_await state->files.read();
    turn.guard_ = std::move(guard);
    turn.keep_ = state;
    co_return turn;
}

Task<PreviewFileTurn> PreviewRegistry::close_files() const {
    auto state = state_;
    PreviewFileTurn turn;
    turn.keep_ = state;
    {
        std::lock_guard lock(state->streams_mutex);
        // The count is raised under the same mutex track_stream takes, so each stream is either
        // stopped here or sees closing > 0 and stops itself.
        ++state->closing;
        for (const auto& [id, stop] : state->streams) stop();
    }
    // A null pointer with a deleter: the count drops when the turn releases this member, including
    // when the coroutine is destroyed while it waits below.
    turn.closing_ = std::shared_ptr<void>(nullptr, [state](void*) {
        std::lock_guard lock(state->streams_mutex);
        --state->closing;
    });
    // Granted only once every shared turn from file_turn has been released.
    AsyncRwLock::Guard guard = co_await state->files.write();
    turn.guard_ = std::move(guard);
    co_return turn;
}

std::unique_ptr<PreviewRegistry::Stream> PreviewRegistry::track_stream(std::function<void()> stop) const {
    std::lock_guard lock(state_->streams_mutex);
    // One that began after the files began to close stops at once.
    if (state_->closing > 0) stop();
    const std::uint64_t id = state_->next_stream++;
    state_->streams.emplace(id, std::move(stop));
    return std::make_unique<Stream>(state_, id);
}

PreviewRegistry::Stream::~Stream() {
    // The cast holds because track_stream hands over the State shared_ptr.
    auto* state = static_cast<State*>(state_.get());
    std::lock_guard lock(state->streams_mutex);
    state->streams.erase(id_);
}

Task<PreviewFileTurn> close_preview_files(const PreviewServer& server) {
    PreviewFileTurn turn = co_await server.registry.close_files();
    co_return turn;
}

Task<void> clear_preview_sessions(const PreviewServer& server) {
    auto sessions = co_await server.registry.write();
    // The write lock waits for responses that still hold the read lock while they are built.
    sessions->clear();
}

}  // namespace tarvo
