/*
 * Emits a named event through the handle's sink after checking the name byte by byte. A refused
 * name sends nothing and returns an Other error.
 */
#include "lib/app_handle.hpp"

#include <fmt/format.h>

namespace tarvo {
namespace {

// An empty name fails. Any byte outside ASCII letters, digits and the four marks also fails, so a
// name with non-ASCII UTF-8 never passes.
bool valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '/' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

Status emit_event(const AppHandle& app, std::string_view name, std::string payload_json) {
    if (!valid_event_name(name)) {
        return AppError::other(fmt::format(
            "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`, got `{}`", name));
    }
    app.events().emit(std::string(name), std::move(payload_json));
    return ok_status();
}

}  // namespace tarvo
