// The preview server: a small HTTP server on 127.0.0.1 that lets the user interface play the
// open project's live HLS playlist and its full recording without ever seeing a file path.
// The back end hands out addresses "{base_url}/{token}/live.m3u8" or ".../master.mp4"; the
// token names a preview session in the registry.
#pragma once

#include "runtime/async_rw_lock.hpp"
#include "runtime/runtime.hpp"
#include "model/app_error.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tarvo {

enum class PreviewKind {
    Hls,     // a recording folder: "live.m3u8" and its segments
    Master,  // a full-recording file, served as "master.mp4"
};

// "hls" or "master", as the snapshot's `previewKind` reports it.
std::string_view preview_kind_name(PreviewKind kind);

struct PreviewSession {
    PreviewKind kind;
    std::filesystem::path path;  // canonical

    bool operator==(const PreviewSession&) const = default;
};

// A turn at the files the preview serves. A response holds a shared one for as long as it keeps
// a file open; a job about to replace or remove such files holds the one exclusive turn (see
// close_preview_files). Released when the value goes, from any thread.
class PreviewFileTurn {
public:
    PreviewFileTurn() = default;
    PreviewFileTurn(PreviewFileTurn&&) noexcept = default;
    PreviewFileTurn& operator=(PreviewFileTurn&& o) noexcept {
        if (this != &o) {
            release();
            guard_ = std::move(o.guard_);
            closing_ = std::move(o.closing_);
            keep_ = std::move(o.keep_);
        }
        return *this;
    }
    ~PreviewFileTurn() { release(); }
    void release() {
        guard_.release();
        closing_.reset();
        keep_.reset();
    }

private:
    friend class PreviewRegistry;
    std::shared_ptr<void> keep_;     // the registry's state, kept while its lock is held
    std::shared_ptr<void> closing_;  // an exclusive turn: responses that begin meanwhile stop at once
    AsyncRwLock::Guard guard_;
};

// A shared handle to the token -> session map and its read-write lock. Copies share one map:
// the registry operations and the media handler see the same sessions.
class PreviewRegistry {
public:
    // File-system work of registrations and of the media handler runs on `blocking_pool`.
    explicit PreviewRegistry(asio::thread_pool& blocking_pool);

    using Map = std::unordered_map<std::string, PreviewSession>;

    // The map under a held lock (shared or exclusive, as taken).
    class Locked {
    public:
        Locked(AsyncRwLock::Guard guard, Map* map) : guard_(std::move(guard)), map_(map) {}
        Map& operator*() const { return *map_; }
        Map* operator->() const { return map_; }
        void unlock() { guard_.release(); }

    private:
        AsyncRwLock::Guard guard_;
        Map* map_;
    };

    Task<Locked> read() const;
    Task<Locked> write() const;

    asio::thread_pool& blocking_pool() const { return state_->blocking_pool; }

    // A shared turn at the served files, taken before a response opens one.
    Task<PreviewFileTurn> file_turn() const;
    // Closes every response streaming a file, waits until each has let go of it, and keeps new
    // ones from opening any until the turn is released.
    Task<PreviewFileTurn> close_files() const;

    // A response streaming a file, told to stop by close_files through `stop` (called on any
    // thread, at most while the value lives; at once when files are being closed).
    class Stream {
    public:
        Stream(std::shared_ptr<void> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
        Stream(const Stream&) = delete;
        Stream& operator=(const Stream&) = delete;
        ~Stream();

    private:
        std::shared_ptr<void> state_;
        std::uint64_t id_;
    };
    std::unique_ptr<Stream> track_stream(std::function<void()> stop) const;

private:
    struct State {
        explicit State(asio::thread_pool& pool) : blocking_pool(pool) {}
        asio::thread_pool& blocking_pool;
        AsyncRwLock lock;
        Map sessions;
        AsyncRwLock files;
        std::mutex streams_mutex;
        std::size_t closing = 0;
        std::uint64_t next_stream = 0;
        std::map<std::uint64_t, std::function<void()>> streams;
    };
    std::shared_ptr<State> state_;
};

struct PreviewServer {
    std::string base_url;  // "http://127.0.0.1:{port}", no trailing "/"
    PreviewRegistry registry;
};

// Register a recording folder (or a full-recording file) and return its address. The same kind
// and canonical path reuse their token; a new token is a random version-4 UUID as 32 lower-case
// hex digits. Fails with Io when the path cannot be canonicalized. `server` must outlive the call
// (it is the one in AppState).
Task<Result<std::string>> register_hls_preview(const PreviewServer& server, std::filesystem::path folder);
Task<Result<std::string>> register_master_preview(const PreviewServer& server, std::filesystem::path file);

// Drops every session at once; earlier addresses then answer "Unknown preview session".
Task<void> clear_preview_sessions(const PreviewServer& server);

// Before a file the preview may serve is replaced or removed (a network share refuses either
// while the file is open): every response streaming one is closed and has let go of its file,
// and none opens one again until the returned turn is released. Requests meanwhile wait, then
// find the files as they are.
Task<PreviewFileTurn> close_preview_files(const PreviewServer& server);

// How long a connection may sit still before the server closes it.
struct PreviewConnectionLimits {
    // Waiting for the next request (a keep-alive connection that went quiet).
    std::chrono::milliseconds idle{60'000};
    // A response whose bytes stop leaving: a client that asked for a large file and never reads
    // would otherwise hold its connection and the open file for ever.
    std::chrono::milliseconds stalled_send{60'000};
    // Connections open at once. The one player needs a handful; each costs a descriptor, and a
    // flood of idle ones must not take those the recording needs (its database, its tools'
    // pipes). A new connection beyond this closes the one that has waited longest for a request;
    // when none is waiting, the new one is closed at once.
    std::size_t max_connections = 64;
};

// Binds 127.0.0.1 on a port the system chooses and starts serving on the runtime. Called once
// from setup through block_on; the server then runs until the process ends.
Task<Result<PreviewServer>> start_preview_server(Runtime& runtime, PreviewConnectionLimits limits = {});

}  // namespace tarvo
