// The back end as the window and the headless driver see it: set up once, then commands in,
// answers and events out, then the exit clean-up.
#pragma once

#include "lib/events.hpp"
#include "model/app_error.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tarvo {

struct AppState;
class Runtime;

// The answer to one IPC call: on success `json` is the result as JSON text (null for a
// command without a result); on failure it is the error value (a JSON string).
struct CommandAnswer {
    bool ok = false;
    std::string json;
};
using CommandReply = std::function<void(CommandAnswer)>;

struct SetupOptions {
    // The folder beside the executable that holds its resources.
    std::filesystem::path resource_dir;
    std::shared_ptr<EventSink> events;
};

class App {
public:
    // Runs the setup steps in order; a failure carries the failed step's display text.
    static Result<std::unique_ptr<App>> setup(SetupOptions options);
    ~App();

    // Dispatches one command by name. The immediate commands (detect_source,
    // dependency_status, default_storage_location) reply before this returns, on the
    // calling thread; every other command replies later from a runtime thread.
    void invoke(std::string_view command, std::string_view args_json, CommandReply reply);

    // Blocks until every job has been stopped and awaited. Called once, at exit.
    void exit_cleanup();

    AppState& state();
    Runtime& runtime();

private:
    App();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarvo
