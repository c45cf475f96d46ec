// What a command reads and answers: its named JSON arguments and its JSON result.
#pragma once

#include "model/app_error.hpp"
#include "model/json_argument.hpp"
#include "model/json_record.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace tarvo {

// A command's result, already written as compact JSON text.
struct JsonText {
    std::string text;
};
using CommandResult = Result<JsonText>;

JsonText json_null();
// A JSON string; invalid UTF-8 is replaced, never refused.
JsonText json_string(std::string_view text);
JsonText json_integer(std::int64_t value);
// A record (or list of records) in its JSON form.
template <typename T>
JsonText json_record(const T& value) {
    return {json::to_json(value)};
}

// The named arguments of one call, read by their camelCase keys with the record reader's
// rules. A key that is absent, or a value that cannot be read, gives the rejection the front
// end sees: "invalid args `{key}` for command `{command}`: {reason}". Keys the command does
// not know are ignored; a payload that is not an object has no keys.
class CommandArgs {
public:
    CommandArgs(std::string command, nlohmann::json payload)
        : command_(std::move(command)), payload_(std::move(payload)) {}

    const std::string& command() const { return command_; }
    const nlohmann::json& payload() const { return payload_; }

    // A string, a signed 64-bit integer (strict: no fraction, null, text or out-of-range
    // value), a record (from an object or an array of its fields), ...
    template <typename T>
    Result<T> get(std::string_view key) const {
        return json::read_command_arg<T>(payload_, key, command_);
    }
    Result<std::string> text(std::string_view key) const { return get<std::string>(key); }
    Result<std::int64_t> integer(std::string_view key) const { return get<std::int64_t>(key); }

    // Only that the key is present, for an argument whose reader is still to come.
    Status require(std::string_view key) const;

private:
    std::string command_;
    nlohmann::json payload_;
};

}  // namespace tarvo
