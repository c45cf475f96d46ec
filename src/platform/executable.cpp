/*
 * Resolves the /proc/self/exe link; a read error or an empty result yields no path.
 */
#include "platform/executable.hpp"

#include <system_error>

namespace tarvo {

std::optional<std::filesystem::path> executable_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || path.empty()) return std::nullopt;
    return path;
}

}  // namespace tarvo
