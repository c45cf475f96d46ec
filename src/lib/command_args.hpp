// What a command reads and answers: its named JSON arguments and its JSON result.
#pragma once

#include "model/app_error.hpp"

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
JsonText json_boolean(bool value);
JsonText json_value(const nlohmann::json& value);

// The JSON reader's message for a value of the wrong type: "invalid type: string \"x\",
// expected i64".
std::string unexpected_json(const nlohmann::json& value, std::string_view expected);

// The named arguments of one call. A key that is absent, or a value that cannot be read,
// gives the rejection the front end sees: "invalid args `{key}` for command `{command}`:
// {reason}". Keys the command does not know are ignored.
class CommandArgs {
public:
    CommandArgs(std::string command, nlohmann::json payload)
        : command_(std::move(command)), payload_(std::move(payload)) {}

    const std::string& command() const { return command_; }
    const nlohmann::json& payload() const { return payload_; }

    Result<std::string> text(std::string_view key) const;
    // A signed 64-bit whole number: a fraction, null, text or a value beyond the range is refused.
    Result<std::int64_t> integer(std::string_view key) const;

    // Reads `key` with `reader`, a function from the JSON value to Result<T> whose error text
    // is the JSON reader's message (a record's reader takes an object or an array).
    template <typename Reader>
    auto read(std::string_view key, Reader&& reader) const -> decltype(reader(std::declval<const nlohmann::json&>())) {
        const nlohmann::json* value = find(key);
        if (!value) return missing(key);
        auto result = reader(*value);
        if (!result.ok()) return invalid(key, result.error().display());
        return result;
    }

    AppError missing(std::string_view key) const;
    AppError invalid(std::string_view key, std::string_view reason) const;

private:
    const nlohmann::json* find(std::string_view key) const;

    std::string command_;
    nlohmann::json payload_;
};

// Readers for the plain argument types, usable with CommandArgs::read.
Result<std::string> read_json_text(const nlohmann::json& value);
Result<std::int64_t> read_json_integer(const nlohmann::json& value);
// Any value at all: for a record argument whose reader has not been written yet.
Result<nlohmann::json> read_json_any(const nlohmann::json& value);

}  // namespace tarvo
