// The async runtime: one io_context served by a pool of worker threads, a
// separate blocking pool for file-system work, a thread of its own that copies the live
// stream between the capture's tools, and the helpers every job uses.
//
// Rules (g++ 12 and Asio 1.81, see the notes in the repository history):
//  - never co_await inside an aggregate/braced initializer: await into a named local first;
//  - never write a lambda that captures by value inside a co_await expression: bind it to a local;
//  - a coroutine that races with `||` runs on its own strand (spawn_task does this);
//  - a std::mutex is never held across a co_await.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace tarvo {

namespace asio = boost::asio;

template <typename T = void>
using Task = asio::awaitable<T>;

using Executor = asio::any_io_executor;

// An io_context whose waiting work can be let go before the context itself goes. The io loop's
// tasks hold the stream relay's pipes and strands and the relay's tasks hold the io loop's
// signals: both loops let go of their work before either is destroyed, so that no task left at
// the exit is destroyed after a loop it holds a part of.
class EventLoop : public asio::io_context {
public:
    using asio::io_context::io_context;
    void drop_waiting_work() { shutdown(); }
};

class Runtime {
public:
    // threads == 0: as many as the machine has processors.
    explicit Runtime(unsigned threads = 0, unsigned blocking_threads = 4);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& io() { return io_; }
    Executor executor() { return io_.get_executor(); }
    // A fresh strand: every spawned job runs on its own.
    Executor new_strand() { return asio::make_strand(io_); }
    asio::thread_pool& blocking_pool() { return blocking_; }
    // A fresh strand of the stream relay's own thread. Only pipe copies run there, nothing that
    // can block (no database, no file-system call, no child wait): the stream flows on while
    // every worker waits.
    Executor new_relay_strand() { return asio::make_strand(relay_); }

    // Stops the workers and joins them, then destroys the tasks still waiting. Idempotent.
    void shutdown();

private:
    EventLoop io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    asio::thread_pool blocking_;
    EventLoop relay_;
    asio::executor_work_guard<asio::io_context::executor_type> relay_work_;
    std::vector<std::thread> threads_;
    std::thread relay_thread_;
    bool stopped_ = false;
};

// Runs `fn` on the blocking pool and resumes the awaiting coroutine on its own executor
// with fn's result. fn must not throw.
template <typename F>
auto run_blocking(asio::thread_pool& pool, F fn) {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
        return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
            [&pool](auto handler, F f) {
                auto ex = asio::get_associated_executor(handler);
                asio::post(pool, [handler = std::move(handler), f = std::move(f), ex]() mutable {
                    f();
                    asio::post(ex, [handler = std::move(handler)]() mutable { std::move(handler)(); });
                });
            },
            asio::use_awaitable, std::move(fn));
    } else {
        return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
            [&pool](auto handler, F f) {
                auto ex = asio::get_associated_executor(handler);
                asio::post(pool, [handler = std::move(handler), f = std::move(f), ex]() mutable {
                    auto result = std::make_shared<std::optional<R>>(f());
                    asio::post(ex, [handler = std::move(handler), result]() mutable {
                        std::move(handler)(std::move(**result));
                    });
                });
            },
            asio::use_awaitable, std::move(fn));
    }
}

// Runs a task to completion from a synchronous caller (the main thread) and returns its value.
// Never call it from a runtime worker thread.
template <typename T>
T block_on(Executor ex, Task<T> task) {
    if constexpr (std::is_void_v<T>) {
        std::promise<void> done;
        auto future = done.get_future();
        auto body = [t = std::move(task)]() mutable -> Task<void> { co_await std::move(t); };
        asio::co_spawn(ex, std::move(body), [&done](std::exception_ptr e) {
            if (e) done.set_exception(e); else done.set_value();
        });
        future.get();
    } else {
        std::promise<T> done;
        auto future = done.get_future();
        auto body = [t = std::move(task), &done]() mutable -> Task<void> {
            T value = co_await std::move(t);
            done.set_value(std::move(value));
        };
        asio::co_spawn(ex, std::move(body), [&done](std::exception_ptr e) {
            if (e) done.set_exception(e);
        });
        return future.get();
    }
}

}  // namespace tarvo
