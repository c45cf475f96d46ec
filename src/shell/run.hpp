// The program's start-up: console log, GTK and the web context, the back end's setup (before
// any call from the page can arrive), the window, then the main loop until the user closes
// the window and the exit clean-up has finished.
#pragma once

#include "lib/app.hpp"
#include "shell/ipc_router.hpp"

#include <webkit2/webkit2.h>

#include <functional>

namespace tarvo::shell {

// What a test build of the program adds; the shipped program passes nothing.
struct RunHooks {
    // Web views made controllable by WebDriver.
    bool controlled_by_automation = false;
    // Called once the context and window exist, before the page loads.
    std::function<void(WebKitWebContext*, WebKitWebView*, std::function<void()> request_exit)> prepare;
    // Offered every call from the page first; answers true when it took the call.
    std::function<bool(const IpcCall&, CommandReply&, EventSink&)> intercept;
    // Adds a test build's own settings before the back end's setup runs.
    std::function<void(SetupOptions&)> adjust_setup;
};

// Returns the process's exit code: 0 after a normal exit, non-zero when the program could not start.
int run(RunHooks hooks = {});

}  // namespace tarvo::shell
