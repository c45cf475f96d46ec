/*
 * Feeds parse_user_documents_dir the text of a user-dirs file with a fixed home folder, checking
 * which forms give a documents folder and which give nothing.
 */
#include "platform/user_dirs.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace tarvo {
namespace {

namespace fs = std::filesystem;

TEST(UserDirs, ReadsTheDocumentsEntryOfUserDirsFiles) {
    const fs::path home = "/home/ana";
    struct Case {
        const char* text;
        std::optional<fs::path> expected;
    };
    // Accepted values are quoted and start with "$HOME" or "/". A trailing slash is dropped except
    // for "/" itself, backslash escapes are undone, and a trailing "\r" is ignored.
    const Case cases[] = {
        {"XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n", home / "Documents"},
        {"# a comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n", home / "Dokumente"},
        {"  XDG_DOCUMENTS_DIR = \"$HOME/Docs\"", home / "Docs"},
        {"XDG_DOCUMENTS_DIR=\"$HOME\"", home},
        {"XDG_DOCUMENTS_DIR=\"$HOME/\"", home},
        {"XDG_DOCUMENTS_DIR=\"/srv/docs/\"", fs::path("/srv/docs")},
        {"XDG_DOCUMENTS_DIR=\"/\"", fs::path("/")},
        {"XDG_DOCUMENTS_DIR=\"$HOME/My \\\"Docs\\\" \\\\ here\"", home / "My \"Docs\" \\ here"},
        {"XDG_DOCUMENTS_DIR=\"$HOME/a\"\nXDG_DOCUMENTS_DIR=\"$HOME/b\"\n", home / "b"},  // the last one wins
        {"XDG_DOCUMENTS_DIR=\"$HOME/a\"\r\n", home / "a"},
        // Forms the desktop libraries skip.
        {"", std::nullopt},
        {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"", std::nullopt},
        {"# XDG_DOCUMENTS_DIR=\"/x\"", std::nullopt},
        {"XDG_DOCUMENTS_DIR=$HOME/Docs", std::nullopt},
        {"XDG_DOCUMENTS_DIR=\"relative/path\"", std::nullopt},
        {"XDG_DOCUMENTS_DIR=\"$HOMEDIR/x\"", std::nullopt},
        {"XDG_DOCUMENTS_DIR=\"$HOME/unterminated", std::nullopt},
        {"XDG_DOCUMENTS_DIRS=\"/x\"", std::nullopt},
    };
    // The text is shown with a failure, since a case has no name.
    for (const auto& c : cases) {
        EXPECT_EQ(parse_user_documents_dir(c.text, home), c.expected) << c.text;
    }
}

}  // namespace
}  // namespace tarvo
