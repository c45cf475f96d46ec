/*
 * Pins the shell's command access list. granted_commands must return a sorted list of 93 plugin
 * keys with no duplicates, and the count of keys for each plugin must match a fixed table.
 * is_granted is checked against a table of keys, windows and origins: a key passes only when it
 * appears exactly, the window is main and the call comes from the application's own pages.
 */
#include "shell/acl.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

namespace {

using namespace tarvo::shell;

TEST(Acl, GrantsExactlyTheDefaultSetsOfTheCorePluginsAndDialogOpen) {
    auto grants = acl::granted_commands();
    ASSERT_EQ(grants.size(), 93u);
    EXPECT_TRUE(std::is_sorted(grants.begin(), grants.end()));
    // On a sorted range adjacent_find finds any duplicate, so reaching end means every key is
    // unique.
    EXPECT_EQ(std::adjacent_find(grants.begin(), grants.end()), grants.end());
    std::map<std::string, int> per_plugin;
    for (auto key : grants) {
        ASSERT_TRUE(key.starts_with("plugin:")) << key;
        // Keys have the form plugin:<name>|<command>, so the plugin name runs from after the
        // 7-character prefix up to the bar.
        auto bar = key.find('|');
        ASSERT_NE(bar, std::string_view::npos) << key;
        // For plugin:event|listen the bar is at 12, so substr(7, 5) gives event.
        ++per_plugin[std::string(key.substr(7, bar - 7))];
    }
    const std::map<std::string, int> expected = {
        {"app", 8}, {"dialog", 1}, {"event", 4}, {"image", 5}, {"menu", 22},
        {"path", 8}, {"resources", 1}, {"tray", 12}, {"webview", 4}, {"window", 28},
    };
    // The expected counts add up to 93 (8+1+4+5+22+8+1+12+4+28), matching the size checked above.
    EXPECT_EQ(per_plugin, expected);
}

TEST(Acl, DecisionTable) {
    struct Case {
        std::string key;
        std::string window;
        bool app_origin;
        bool granted;
    };
    const Case cases[] = {
        {"plugin:event|listen", "main", true, true},
        {"plugin:event|unlisten", "main", true, true},
        {"plugin:dialog|open", "main", true, true},
        {"plugin:window|title", "main", true, true},
        {"plugin:window|is_maximized", "main", true, true},
        {"plugin:window|internal_toggle_maximize", "main", true, true},
        {"plugin:webview|internal_toggle_devtools", "main", true, true},
        // outside the default sets, though the plugins define permissions for them
        {"plugin:dialog|save", "main", true, false},
        {"plugin:dialog|message", "main", true, false},
        {"plugin:window|set_title", "main", true, false},
        {"plugin:window|close", "main", true, false},
        {"plugin:webview|print", "main", true, false},
        {"plugin:app|app_hide", "main", true, false},
        // names of no command at all, and near misses
        {"plugin:window|fly", "main", true, false},
        {"plugin:Window|title", "main", true, false},
        {"plugin:event|Listen", "main", true, false},
        {"plugin:event|listen ", "main", true, false},
        {"plugin:core:event|listen", "main", true, false},
        {"get_project_snapshot", "main", true, false},
        // only the window "main", only the application's own pages
        {"plugin:event|listen", "other", true, false},
        {"plugin:event|listen", "main", false, false},
    };
    // Matching is exact: a changed case, a trailing space or an extra core: segment is enough to
    // refuse a key that is otherwise granted.
    for (const auto& c : cases) {
        EXPECT_EQ(acl::is_granted(c.key, c.window, c.app_origin), c.granted) << c.key << " " << c.window << " " << c.app_origin;
    }
}

}  // namespace
