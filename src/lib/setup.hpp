// The setup hook: makes AppState, once, before any command is served.
#pragma once

#include "lib/app_state.hpp"
#include "runtime/runtime.hpp"
#include "model/app_error.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tarvo {

// What only a test build sets: the stand-in account service (accepted only on a loopback
// address) and what opens the sign-in page instead of the browser.
struct AccountTestOptions {
    std::optional<std::string> service;
    UrlOpener browser;
};

// Runs the setup steps in order on the calling thread, which it blocks only while the preview
// server starts. A failed step ends setup with that step's error; its display text is what
// start-up reports after "Failed to setup app: ".
Result<std::shared_ptr<AppState>> setup_app_state(Runtime& runtime, const std::filesystem::path& resource_dir,
                                                  const AccountTestOptions& account_test = {});

}  // namespace tarvo
