// One external tool located and probed: the rows of the launch view's dependency panel.
#pragma once

#include <optional>
#include <string>

namespace tarvo {

// Three shapes only: not located (found false, error set); located but not runnable
// (found, path and error set); located and run (found, path and version set).
struct DependencyStatus {
    std::string name;
    bool found = false;
    std::optional<std::string> path;
    std::optional<std::string> version;
    std::optional<std::string> error;

    bool operator==(const DependencyStatus&) const = default;
};

}  // namespace tarvo
