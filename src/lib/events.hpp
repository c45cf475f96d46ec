// Where jobs and commands send named events with JSON payloads. The window sends them to
// the page; the headless driver writes them to standard output.
#pragma once

#include <string>

namespace tarvo {

class EventSink {
public:
    virtual ~EventSink() = default;
    // Never blocks and never waits for the main thread; events keep the order of their calls.
    // `payload_json` is compact JSON text.
    virtual void emit(std::string name, std::string payload_json) = 0;
};

}  // namespace tarvo
