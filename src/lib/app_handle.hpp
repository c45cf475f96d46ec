// The application handle that commands receive and hand to the tasks they spawn: the state,
// the runtime and the event sink. Cheap to copy.
#pragma once

#include "lib/events.hpp"
#include "runtime/runtime.hpp"
#include "model/app_error.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace tarvo {

struct AppState;

class AppHandle {
public:
    AppHandle() = default;
    AppHandle(std::shared_ptr<AppState> state, std::shared_ptr<EventSink> events, Runtime* runtime)
        : state_(std::move(state)), events_(std::move(events)), runtime_(runtime) {}

    AppState& state() const { return *state_; }
    const std::shared_ptr<AppState>& shared_state() const { return state_; }
    EventSink& events() const { return *events_; }
    // The runtime outlives every task: the program stops it only after the exit clean-up.
    Runtime& runtime() const { return *runtime_; }

private:
    std::shared_ptr<AppState> state_;
    std::shared_ptr<EventSink> events_;
    Runtime* runtime_ = nullptr;
};

// Sends a named event with a compact JSON payload to the front end. Never blocks; events of
// one caller arrive in the order of the calls. Fails (Other) for a name holding a character
// other than a letter, a digit, "-", "/", ":" or "_".
Status emit_event(const AppHandle& app, std::string_view name, std::string payload_json);

}  // namespace tarvo
