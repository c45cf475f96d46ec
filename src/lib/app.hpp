// The back end as the window and the headless driver see it: set up once, then commands in,
// answers and events out, then the exit clean-up.
#pragma once

#include "lib/events.hpp"
#include "model/app_error.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo {

struct AppState;
class AppHandle;
class Runtime;

// The answer to one IPC call: on success `json` is the result as JSON text (null for a
// command without a result); on failure it is the error value (a JSON string).
struct CommandAnswer {
    bool ok = false;
    std::string json;
};
using CommandReply = std::function<void(CommandAnswer)>;

struct SetupOptions {
    // The folder that holds the program's resources; empty: the executable's own folder.
    std::filesystem::path resource_dir;
    // Where events go; events are dropped when none is given.
    std::shared_ptr<EventSink> events;
    // Runtime worker threads; 0: one per processor.
    unsigned worker_threads = 0;
    // How long the exit waits for a signalled recording to end before it kills what is left.
    std::chrono::milliseconds recording_exit_grace{10'000};
    // Test builds only (the program never sets them): the stand-in account service, which
    // setup refuses unless it is on a loopback address, and what opens the sign-in page
    // instead of the browser (a failure carries the opener's text).
    std::optional<std::string> account_service_for_tests;
    std::function<Status(const std::string& url)> browser_for_tests;
};

class App {
public:
    // Runs the setup steps in order; a failure carries the failed step's display text.
    // Also ignores SIGPIPE for the whole process: a write into a dead child's pipe must be
    // an error, not the end of the program. And keeps freed heap memory in the process
    // (retain_freed_heap).
    static Result<std::unique_ptr<App>> setup(SetupOptions options);
    ~App();

    // Dispatches one command by name and answers it exactly once. The immediate commands
    // (detect_source, dependency_status, default_storage_location) reply before this
    // returns, on the calling thread; every other command replies later from a runtime
    // thread. A name that is not one of the 31 commands gets "Command {} not found".
    void invoke(std::string_view command, std::string_view args_json, CommandReply reply);

    // Whether `name` is one of the 31 commands (the rest are refused as not found).
    static bool is_command(std::string_view name);

    // Stops every job (no new job may start from then on), waiting for the full-recording
    // builds and, for a bounded time, the recording; then kills any child process still
    // running. Blocks the calling thread; never call it from a runtime thread.
    void exit_cleanup();

    AppState& state();
    Runtime& runtime();
    const AppHandle& handle() const;

private:
    App();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarvo
