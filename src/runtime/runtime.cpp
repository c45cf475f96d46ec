/*
 * Starts the worker threads that run the io loop and one thread for the relay loop; shutdown stops
 * and joins them all, then destroys the tasks still waiting in both loops.
 */
#include "runtime/runtime.hpp"

namespace tarvo {

Runtime::Runtime(unsigned threads, unsigned blocking_threads)
    : work_(io_.get_executor()),
      blocking_(blocking_threads == 0 ? 1 : blocking_threads),
      relay_(1),
      relay_work_(relay_.get_executor()) {
    // Never fewer than two workers, even where hardware_concurrency reports 0 or 1.
    if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    relay_thread_ = std::thread([this] { relay_.run(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
    if (stopped_) return;
    stopped_ = true;
    work_.reset();
    io_.stop();
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
    relay_work_.reset();
    relay_.stop();
    if (relay_thread_.joinable()) relay_thread_.join();
    blocking_.join();
    // Only after every thread is joined, so no waiting task is destroyed while a thread could
    // still resume it.
    relay_.drop_waiting_work();
    io_.drop_waiting_work();
}

}  // namespace tarvo
