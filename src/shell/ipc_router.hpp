// The C++ side of the page's bridge: decides every call from the page and hands it on.
//
// A call is a command name and its arguments as JSON text. Calls from a page that is not the
// application's own origin are refused outright. Framework commands ("plugin:<plugin>|<name>")
// must be granted (acl.hpp); of the granted ones the window implements event listen/unlisten
// and the dialog's folder picker, and answers "Command {} not found" for the rest. Every other
// name goes to the back end's dispatcher unchanged, which answers unknown names itself.
//
// Runs on the main thread only. Replies may come later and from any thread; the caller of
// route() is responsible for bringing them back to the page.
#pragma once

#include "lib/app.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo::shell {

struct DialogOptions {
    bool directory = false;
    bool multiple = false;
    std::optional<std::string> title;
    std::optional<std::string> default_path;
};

// Which event names the page listens to, keyed by the listener ids the page chose.
class EventSubscriptions {
public:
    void add(std::uint64_t id, std::string event) { listeners_[id] = std::move(event); }
    void remove(std::uint64_t id) { listeners_.erase(id); }
    void clear() { listeners_.clear(); }
    bool wanted(std::string_view event) const;
    std::size_t size() const { return listeners_.size(); }

private:
    std::map<std::uint64_t, std::string> listeners_;
};

struct IpcCall {
    std::string command;
    std::string args_json;
    std::string window_label;
    bool from_app_origin = false;
};

class IpcRouter {
public:
    using BackendInvoke = std::function<void(std::string_view command, std::string_view args_json, CommandReply reply)>;
    // Shows the picker and replies with the chosen path(s) as JSON, or null when canceled.
    using OpenDialog = std::function<void(DialogOptions options, CommandReply reply)>;

    IpcRouter(BackendInvoke backend, OpenDialog open_dialog);

    void route(const IpcCall& call, CommandReply reply);

    EventSubscriptions& subscriptions() { return subscriptions_; }
    const EventSubscriptions& subscriptions() const { return subscriptions_; }

private:
    void route_framework_command(const IpcCall& call, CommandReply reply);

    BackendInvoke backend_;
    OpenDialog open_dialog_;
    EventSubscriptions subscriptions_;
};

// The refusal texts, also used by the window for calls it cannot take at all.
std::string not_allowed_text(std::string_view command);
std::string not_found_text(std::string_view command);

// A failed answer whose value is `text` as a JSON string.
CommandAnswer error_answer(std::string_view text);

}  // namespace tarvo::shell
