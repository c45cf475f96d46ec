// The Pashto locale, "ps_AF.UTF-8", whose decimal point is the two bytes of "٫": made once with
// localedef from the sources of Debian's `locales` package into the build tree (the window's
// tests use the same folder), and found there through LOCPATH.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace tarvo::testing {

// The folder for LOCPATH; empty when the locale could not be made.
inline std::filesystem::path pashto_locale_folder() {
    namespace fs = std::filesystem;
    const char* binary = std::getenv("TARVO_BINARY_DIR");
    const fs::path folder = fs::path(binary ? binary : TARVO_BINARY_DIR) / "test-tmp" / "locales";
    const fs::path made = folder / "ps_AF.UTF-8";
    if (fs::exists(made)) return folder;
    std::error_code ec;
    fs::create_directories(folder, ec);
    // Made aside and moved in whole: tests running side by side may make it at once.
    const fs::path aside = folder / ("making-" + std::to_string(::getpid()));
    const std::string command = "localedef -i ps_AF -f UTF-8 '" + aside.string() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return {};
    fs::rename(aside, made, ec);
    fs::remove_all(aside, ec);
    return fs::exists(made) ? folder : fs::path();
}

}  // namespace tarvo::testing
