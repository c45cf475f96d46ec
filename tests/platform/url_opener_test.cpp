// The browser opener, with a stand-in browser registered as the desktop's https handler.
#include "platform/url_opener.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace tarvo {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

std::string read_when_present(const fs::path& path, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        if (text.str().ends_with("\n")) return text.str();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
}

TEST(UrlOpener, TheAddressGoesUnchangedToTheDesktopsHandlerAndAnUnknownSchemeIsAnError) {
    testing::TempDir dir("tarvo-browser");
    const fs::path log = dir / "opened.txt";
    const fs::path browser = dir / "bin" / "browser";
    write_file(browser, "#!/bin/sh\nprintf '%s\\n' \"$1\" > '" + log.string() + "'\n");
    // owner_all includes the execute bit the desktop needs to run the script.
    fs::permissions(browser, fs::perms::owner_all);
    // The entry's "%u" hands the address to the script as its single argument.
    write_file(dir / "data" / "applications" / "tarvo-test-browser.desktop",
               "[Desktop Entry]\nType=Application\nName=Test Browser\nExec=" + browser.string() +
                   " %u\nMimeType=x-scheme-handler/https;\n");
    write_file(dir / "config" / "mimeapps.list",
               "[Default Applications]\nx-scheme-handler/https=tarvo-test-browser.desktop\n");
    // Only this folder's handlers: nothing of the machine's own desktop.
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (dir / "none").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (dir / "none").c_str(), 1);
    ::unsetenv("XDG_CURRENT_DESKTOP");

    // Quotes and "$(id)" would be altered or run if the address passed through a shell, so getting
    // it back unchanged shows it went as one argument.
    const std::string address = "https://account.example/device?code=AB-CD&x=\"'$(id)";
    Status opened = open_in_browser(address);
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    EXPECT_EQ(read_when_present(log, std::chrono::seconds(10)), address + "\n");

    // No handler is registered for this scheme, so the opener must report an error with a message
    // that is not empty.
    Status unknown = open_in_browser("x-tarvo-nothing-handles-this://x");
    ASSERT_FALSE(unknown.ok());
    EXPECT_FALSE(unknown.error().display().empty());
}

}  // namespace
}  // namespace tarvo
