// Where the running program lives.
#pragma once

#include <filesystem>
#include <optional>

namespace tarvo {

// The running executable's own path (/proc/self/exe), or nothing when it cannot be read.
std::optional<std::filesystem::path> executable_path();

}  // namespace tarvo
