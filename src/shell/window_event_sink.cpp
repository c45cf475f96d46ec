/*
 * Moves events from any thread to the main thread through a mutex-guarded queue. The sink and each
 * scheduled drain share that queue through a shared_ptr, so a drain still pending when the sink is
 * gone reads a live queue. emit queues an event and keeps at most one idle drain scheduled. The
 * drain takes the whole batch under the lock and delivers it outside the lock.
 */
#include "shell/window_event_sink.hpp"

#include <glib.h>

namespace tarvo::shell {

WindowEventSink::WindowEventSink() : queue_(std::make_shared<Queue>()) {}

void WindowEventSink::emit(std::string name, std::string payload_json) {
    bool schedule = false;
    {
        std::lock_guard lock(queue_->mutex);
        if (!queue_->attached) return;
        queue_->events.emplace_back(std::move(name), std::move(payload_json));
        // Only the emit that finds no drain scheduled adds one. For example, three emits before
        // the loop runs queue three events and one drain.
        schedule = !std::exchange(queue_->drain_scheduled, true);
    }
    if (schedule) {
        // Always through the main loop, even from the main thread, so that delivery never
        // runs inside the code that emitted.
        auto* keep = new std::shared_ptr<Queue>(queue_);
        g_idle_add_full(G_PRIORITY_DEFAULT, &WindowEventSink::drain, keep,
                        [](gpointer data) { delete static_cast<std::shared_ptr<Queue>*>(data); });
    }
}

int WindowEventSink::drain(void* data) {
    auto& queue = **static_cast<std::shared_ptr<Queue>*>(data);
    std::deque<std::pair<std::string, std::string>> batch;
    {
        std::lock_guard lock(queue.mutex);
        batch.swap(queue.events);
        queue.drain_scheduled = false;
        // After detach the queue is already empty and no delivery is wanted, so the drain stops
        // here.
        if (!queue.attached) return G_SOURCE_REMOVE;
    }
    // Delivery runs outside the lock, so a listener that emits again only queues its event.
    // Because drain_scheduled was reset, it schedules a fresh drain instead of deadlocking.
    for (const auto& [name, payload] : batch) {
        if (queue.deliver) queue.deliver(name, payload);
    }
    return G_SOURCE_REMOVE;
}

void WindowEventSink::attach(Deliver deliver) {
    std::lock_guard lock(queue_->mutex);
    queue_->deliver = std::move(deliver);
    queue_->attached = true;
}

void WindowEventSink::detach() {
    std::lock_guard lock(queue_->mutex);
    queue_->attached = false;
    queue_->events.clear();
    queue_->deliver = nullptr;
}

}  // namespace tarvo::shell
