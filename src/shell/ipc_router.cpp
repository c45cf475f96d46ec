/*
 * Decides each call from the page in three steps: a call from a foreign origin is refused, a
 * "plugin:" command is checked against the grants and then handled here, and any other command
 * goes unchanged to the back end. Refusals are built by Arguments and sent through error_answer as
 * a JSON string. Event listen and unlisten only change the subscriptions map and answer at once.
 * The dialog's open command is checked field by field and then passed with its reply to
 * open_dialog_, which answers later.
 */
#include "shell/ipc_router.hpp"

#include "shell/acl.hpp"

#include "model/classic_numbers.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace tarvo::shell {

namespace {

using nlohmann::json;

// Gives the type names used in rejection texts. Signed and unsigned integers both read "an
// integer", and only floats read "a number".
std::string_view json_type_name(const json& value) {
    switch (value.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return "a boolean";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return "an integer";
        case json::value_t::number_float: return "a number";
        case json::value_t::string: return "a string";
        case json::value_t::array: return "an array";
        case json::value_t::object: return "an object";
        default: return "an unknown value";
    }
}

// Argument reading for the framework commands the window implements, with the same texts the
// back end's dispatcher uses for its own commands.
class Arguments {
public:
    Arguments(std::string_view command, std::string_view args_json) : command_(command) {
        const ClassicNumbers classic;
        // Parsing without exceptions turns malformed text into a discarded value. That value is
        // not an object, so every key then reads as missing instead of throwing.
        parsed_ = json::parse(args_json, nullptr, false);
    }

    // The value under `key`, or the rejection text.
    std::optional<std::string> missing_or_invalid(std::string_view key) const {
        // Checks presence only, not type. For example, listen without "event" gives "invalid args
        // `event` for command `listen`: command listen missing required key event".
        if (!parsed_.is_object() || !parsed_.contains(key)) {
            return invalid(key, fmt::format("command {} missing required key {}", command_, key));
        }
        return std::nullopt;
    }
    // Throws when the key is absent, so call it only after missing_or_invalid has passed for that
    // key.
    const json& at(std::string_view key) const { return parsed_.at(key); }

    std::string invalid(std::string_view key, std::string_view reason) const {
        return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
    }
    std::string wrong_type(std::string_view key, const json& value, std::string_view expected) const {
        return invalid(key, fmt::format("invalid type: {}, expected {}", json_type_name(value), expected));
    }

private:
    std::string command_;
    json parsed_;
};

// Accepts only whole numbers of zero or more. A negative or a float such as 3.0 yields nullopt.
std::optional<std::uint64_t> listener_id(const json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

CommandAnswer ok_answer(std::string json_text) { return CommandAnswer{true, std::move(json_text)}; }

}  // namespace

bool EventSubscriptions::wanted(std::string_view event) const {
    // A linear scan, because the map is keyed by id and several ids may name the same event.
    for (const auto& [id, name] : listeners_) {
        if (name == event) return true;
    }
    return false;
}

std::string not_allowed_text(std::string_view command) { return fmt::format("Command {} not allowed by ACL", command); }
std::string not_found_text(std::string_view command) { return fmt::format("Command {} not found", command); }

CommandAnswer error_answer(std::string_view text) {
    // The replace handler puts U+FFFD in place of invalid UTF-8 in the text instead of throwing
    // while dumping.
    return CommandAnswer{false, json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace)};
}

IpcRouter::IpcRouter(BackendInvoke backend, OpenDialog open_dialog)
    : backend_(std::move(backend)), open_dialog_(std::move(open_dialog)) {}

void IpcRouter::route(const IpcCall& call, CommandReply reply) {
    // No grant admits another origin, and the application's own commands are then checked
    // against the grants too (they have none): every call from a foreign page is refused.
    if (!call.from_app_origin) {
        reply(error_answer(not_allowed_text(call.command)));
        return;
    }
    if (call.command.starts_with(acl::plugin_prefix)) {
        route_framework_command(call, std::move(reply));
        return;
    }
    backend_(call.command, call.args_json, std::move(reply));
}

void IpcRouter::route_framework_command(const IpcCall& call, CommandReply reply) {
    // from_app_origin is always true by now, because route() has already refused foreign pages.
    if (!acl::is_granted(call.command, call.window_label, call.from_app_origin)) {
        reply(error_answer(not_allowed_text(call.command)));
        return;
    }

    if (call.command == "plugin:event|listen") {
        // The short name is given so the texts read `listen`, as the back end's texts do.
        Arguments args("listen", call.args_json);
        if (auto error = args.missing_or_invalid("event")) return reply(error_answer(*error));
        const json& event = args.at("event");
        // An empty string is refused too, with the message "invalid type: a string, expected a
        // non-empty event name".
        if (!event.is_string() || event.get_ref<const std::string&>().empty()) {
            return reply(error_answer(args.wrong_type("event", event, "a non-empty event name")));
        }
        if (auto error = args.missing_or_invalid("handler")) return reply(error_answer(*error));
        auto id = listener_id(args.at("handler"));
        if (!id) return reply(error_answer(args.wrong_type("handler", args.at("handler"), "a non-negative integer")));
        // The map's operator[] replaces the event of an id that is already present.
        subscriptions_.add(*id, event.get<std::string>());
        return reply(ok_answer(std::to_string(*id)));
    }

    if (call.command == "plugin:event|unlisten") {
        Arguments args("unlisten", call.args_json);
        if (auto error = args.missing_or_invalid("event")) return reply(error_answer(*error));
        // The event name must be a string but is not used: removal goes by id alone.
        if (!args.at("event").is_string()) return reply(error_answer(args.wrong_type("event", args.at("event"), "a string")));
        if (auto error = args.missing_or_invalid("eventId")) return reply(error_answer(*error));
        auto id = listener_id(args.at("eventId"));
        if (!id) return reply(error_answer(args.wrong_type("eventId", args.at("eventId"), "a non-negative integer")));
        // Removing an id that is not present does nothing and still answers null.
        subscriptions_.remove(*id);
        return reply(ok_answer("null"));
    }

    if (call.command == "plugin:dialog|open") {
        Arguments args("open", call.args_json);
        if (auto error = args.missing_or_invalid("options")) return reply(error_answer(*error));
        const json& given = args.at("options");
        if (!given.is_object()) return reply(error_answer(args.wrong_type("options", given, "an object")));
        DialogOptions options;
        // Each field is optional; a present field of the wrong type is refused, a null taken as absent.
        auto flag = [&](const char* key, bool& target) -> std::optional<std::string> {
            if (!given.contains(key) || given.at(key).is_null()) return std::nullopt;
            if (!given.at(key).is_boolean()) {
                return args.invalid("options", fmt::format("field `{}`: invalid type: {}, expected a boolean", key,
                                                           json_type_name(given.at(key))));
            }
            target = given.at(key).get<bool>();
            return std::nullopt;
        };
        auto text = [&](const char* key, std::optional<std::string>& target) -> std::optional<std::string> {
            if (!given.contains(key) || given.at(key).is_null()) return std::nullopt;
            if (!given.at(key).is_string()) {
                return args.invalid("options", fmt::format("field `{}`: invalid type: {}, expected a string", key,
                                                           json_type_name(given.at(key))));
            }
            target = given.at(key).get<std::string>();
            return std::nullopt;
        };
        // The initializer list runs all four checks before the loop. Every valid field is
        // therefore written, and the first error in the order directory, multiple, title,
        // defaultPath is the one answered.
        for (auto error : {flag("directory", options.directory), flag("multiple", options.multiple),
                           text("title", options.title), text("defaultPath", options.default_path)}) {
            if (error) return reply(error_answer(*error));
        }
        // The reply now belongs to the dialog, which answers once a choice is made.
        open_dialog_(std::move(options), std::move(reply));
        return;
    }

    // Granted, but nothing in this program takes it.
    reply(error_answer(not_found_text(call.command)));
}

}  // namespace tarvo::shell
