/*
 * Finds the user's home folder from $HOME or the account database, and the Documents folder from
 * the XDG user-dirs file under the config folder. documents_dir calls home_dir, reads the whole
 * file and hands its text to parse_user_documents_dir, which resolves the value against that home.
 * Each call reads the file again, and no state is kept between calls.
 */
#include "platform/user_dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tarvo {
namespace fs = std::filesystem;

std::optional<fs::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
    // sysconf gives -1 when there is no fixed bound; 16384 bytes are then used.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
    if (!found->pw_dir || !*found->pw_dir) return std::nullopt;
    return fs::path(found->pw_dir);
}

// The file's grammar is shell assignments: XDG_NAME_DIR="$HOME/sub" or XDG_NAME_DIR="/abs",
// with backslash escapes inside the quotes. Lines of other forms are skipped, as the desktop
// libraries do; the last usable assignment wins.
std::optional<fs::path> parse_user_documents_dir(std::string_view text, const fs::path& home) {
    constexpr std::string_view key = "XDG_DOCUMENTS_DIR";
    std::optional<fs::path> result;
    std::size_t pos = 0;
    // The test is <= so that a last line without a newline is still read; each line moves pos past
    // its newline, and the loop ends once pos exceeds the size.
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;

        auto skip_blanks = [&line] {
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        };
        skip_blanks();
        if (!line.starts_with(key)) continue;
        line.remove_prefix(key.size());
        skip_blanks();
        if (line.empty() || line.front() != '=') continue;
        line.remove_prefix(1);
        skip_blanks();
        if (line.empty() || line.front() != '"') continue;
        line.remove_prefix(1);

        bool relative_to_home = false;
        if (line.starts_with("$HOME")) {
            line.remove_prefix(5);
            // $HOME must be followed by a slash, the closing quote or the end of the line.
            if (!line.empty() && line.front() != '/' && line.front() != '"') continue;  // $HOMEx
            relative_to_home = true;
        } else if (line.empty() || line.front() != '/') {
            continue;
        }

        std::string value;
        bool closed = false;
        while (!line.empty()) {
            char c = line.front();
            line.remove_prefix(1);
            if (c == '"') {
                closed = true;
                break;
            }
            // A backslash keeps the next character as it is, so \" adds a quote to the value
            // instead of closing it.
            if (c == '\\' && !line.empty()) {
                c = line.front();
                line.remove_prefix(1);
            }
            value.push_back(c);
        }
        if (!closed) continue;
        while (value.size() > 1 && value.back() == '/') value.pop_back();
        // Leading slashes are dropped because appending an absolute path would replace home:
        // "$HOME/Docs/" gives home/Docs, and "$HOME" or "$HOME/" gives home itself.
        if (relative_to_home) {
            while (!value.empty() && value.front() == '/') value.erase(value.begin());
            result = value.empty() ? home : home / value;
        } else {
            result = fs::path(value);
        }
    }
    return result;
}

std::optional<fs::path> documents_dir() {
    auto home = home_dir();
    if (!home) return std::nullopt;
    fs::path config;
    // A relative XDG_CONFIG_HOME is ignored, following the XDG rule that such paths are invalid.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg && xdg[0] == '/') {
        config = xdg;
    } else {
        config = *home / ".config";
    }
    std::ifstream file(config / "user-dirs.dirs", std::ios::binary);
    if (file) {
        std::ostringstream text;
        text << file.rdbuf();
        if (auto dir = parse_user_documents_dir(text.str(), *home)) return dir;
    }
    return *home / "Documents";
}

}  // namespace tarvo
