#include "account/credential_calls.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>

#include <atomic>

// g++ 12 mistakes Asio's recycling coroutine-frame allocator (aligned_alloc, then its own
// free) for a mismatched new/delete pair in the ramps of the coroutines below.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarvo {

// What the workers share with the calls, and with each other once the object is gone.
struct CredentialCalls::Threads {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> jobs;  // guarded by mutex
    bool closed = false;                     // guarded by mutex: no more jobs come
    bool abandoned = false;                  // guarded by mutex: results are dropped
    unsigned running = 0;                    // guarded by mutex: workers still in their loop
    std::atomic<std::uint64_t> saves{0};

    void work() {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return closed || !jobs.empty(); });
            if (jobs.empty()) break;
            std::function<void()> job = std::move(jobs.front());
            jobs.pop_front();
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
        }
        --running;
        changed.notify_all();
    }
};

CredentialCalls::CredentialCalls(std::shared_ptr<CredentialStore> store, unsigned threads)
    : store_(std::move(store)), threads_(std::make_shared<Threads>()) {
    threads_->running = threads;
    for (unsigned i = 0; i < threads; ++i) {
        // A worker keeps what it uses alive, in case it is left behind by shutdown().
        workers_.emplace_back([shared = threads_, store = store_] { shared->work(); });
    }
}

CredentialCalls::~CredentialCalls() { shutdown(); }

std::uint64_t CredentialCalls::saves() const { return threads_->saves.load(); }

void CredentialCalls::shutdown(std::chrono::milliseconds grace) {
    if (workers_.empty()) return;
    store_->cancel_waiting();
    bool finished = false;
    {
        std::unique_lock lock(threads_->mutex);
        threads_->closed = true;
        threads_->changed.notify_all();
        finished = threads_->changed.wait_for(lock, grace, [this] { return threads_->running == 0; });
        // Some keyring calls do not return when cancelled during a prompt: such a call's
        // thread is left to the process's end, and the result it may still produce goes
        // nowhere, since the runtime that awaits it is about to stop.
        if (!finished) threads_->abandoned = true;
    }
    for (std::thread& worker : workers_) {
        if (finished) {
            worker.join();
        } else {
            worker.detach();
        }
    }
    workers_.clear();
}

template <typename R, typename F>
Task<R> CredentialCalls::run(F call) {
    std::shared_ptr<Threads> shared = threads_;
    auto start = [shared](auto handler, F fn) {
        using Handler = decltype(handler);
        auto ex = asio::get_associated_executor(handler);
        auto waiting = std::make_shared<Handler>(std::move(handler));
        auto job = [shared, ex, waiting, fn = std::move(fn)]() mutable {
            R result = fn();
            std::lock_guard lock(shared->mutex);
            if (shared->abandoned) {
                // Never run, never destroyed: its executor may be gone.
                new std::shared_ptr<Handler>(std::move(waiting));
                return;
            }
            // The handler travels on, so that it is run and destroyed on its own executor.
            asio::post(ex, [waiting = std::move(waiting), result = std::move(result)]() mutable {
                std::move(*waiting)(std::move(result));
            });
        };
        std::lock_guard lock(shared->mutex);
        shared->jobs.push_back(std::move(job));
        shared->changed.notify_all();
    };
    R result = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(std::move(start), asio::use_awaitable,
                                                                                      std::move(call));
    co_return result;
}

Task<Result<std::optional<std::string>>> CredentialCalls::read_saved_account() {
    CredentialStore* store = store_.get();
    auto call = [store] { return store->read_saved_account(); };
    Result<std::optional<std::string>> read = co_await run<Result<std::optional<std::string>>>(std::move(call));
    co_return read;
}

Task<Status> CredentialCalls::save_account(std::string token) {
    CredentialStore* store = store_.get();
    std::shared_ptr<Threads> shared = threads_;
    auto call = [store, shared, token = std::move(token)] {
        Status saved = store->save_account(token);
        if (saved.ok()) ++shared->saves;
        return saved;
    };
    Status saved = co_await run<Status>(std::move(call));
    co_return saved;
}

Task<Status> CredentialCalls::remove_saved_account() {
    CredentialStore* store = store_.get();
    auto call = [store] { return store->remove_saved_account(); };
    Status removed = co_await run<Status>(std::move(call));
    co_return removed;
}

}  // namespace tarvo
