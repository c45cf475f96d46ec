// Events from the back end to the page. emit() may be called from any thread, never blocks
// and never waits for the main thread: events are queued in call order and handed, on the
// main thread, to the page's listeners of that name. Events emitted after the window has gone
// (during exit) are dropped.
#pragma once

#include "lib/events.hpp"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace tarvo::shell {

class WindowEventSink final : public EventSink {
public:
    // `deliver` runs on the main thread, once per event, in emit order.
    using Deliver = std::function<void(const std::string& name, const std::string& payload_json)>;

    WindowEventSink();
    void emit(std::string name, std::string payload_json) override;

    // Main thread only.
    void attach(Deliver deliver);
    void detach();

private:
    struct Queue {
        std::mutex mutex;
        std::deque<std::pair<std::string, std::string>> events;
        bool drain_scheduled = false;
        bool attached = false;
        Deliver deliver;  // touched on the main thread only
    };
    static int drain(void* queue);

    std::shared_ptr<Queue> queue_;
};

}  // namespace tarvo::shell
