// Which of the framework's own commands the page may call. The application's capability grants,
// to the window "main" showing the embedded front end, the default command sets of the nine
// core plugins and the dialog's "open": 93 keys of the form "plugin:<plugin>|<command>".
// Every other framework command is refused. The application's own commands are not listed:
// they pass from the embedded front end without a grant.
#pragma once

#include <span>
#include <string_view>

namespace tarvo::shell::acl {

inline constexpr std::string_view plugin_prefix = "plugin:";
inline constexpr std::string_view granted_window = "main";

// The granted keys, in ascending order.
std::span<const std::string_view> granted_commands();

// Exact, case-sensitive match of a key against the grants, for a call from `window_label`
// on a page of the application's own origin (no grant admits any other origin).
bool is_granted(std::string_view key, std::string_view window_label, bool from_app_origin);

}  // namespace tarvo::shell::acl
