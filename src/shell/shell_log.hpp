// The console logger of the window layer.
#pragma once

#include "logs_and_paths/logging.hpp"

#include <memory>

namespace tarvo::shell {

inline std::shared_ptr<spdlog::logger> shell_log() {
    static const auto logger = logger_for("tarvo_lib::shell");
    return logger;
}

}  // namespace tarvo::shell
