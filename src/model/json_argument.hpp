// Reading IPC command arguments: the call's argument object arrives already parsed (as
// nlohmann::json, whose objects are ordered by key bytes and keep the last of repeated
// keys), and each argument is read from its camelCase key by the record reader.
#pragma once

#include "model/json_record.hpp"

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

namespace tarvo::json {

// A parsed argument as the reader sees it. Fails only for nesting deeper than max_depth.
Result<Value> from_nlohmann(const nlohmann::json& value);

// Reads one argument value; a failure is `Serialization` with the reader's message.
template <typename T>
Result<T> read_argument(const nlohmann::json& value) {
    TARVO_TRY(Value converted, from_nlohmann(value));
    return read_value<T>(converted, Source::Argument);
}

namespace detail {
// The argument under `key`, or nullptr when the call has none.
const nlohmann::json* find_argument(const nlohmann::json& args, std::string_view key);
AppError argument_error(std::string_view key, std::string_view command, const std::string& message);
}  // namespace detail

// Reads the argument `key` of `command` from the call's argument object. A missing key is
// none for an optional argument; otherwise it and every read failure make the error
// whose display text is "invalid args `{key}` for command `{command}`: {message}", the
// text with which the call is refused.
template <typename T>
Result<T> read_command_arg(const nlohmann::json& args, std::string_view key, std::string_view command) {
    const nlohmann::json* value = detail::find_argument(args, key);
    if (!value) {
        if constexpr (detail::IsOptional<T>::value) {
            return T{};
        } else {
            return detail::argument_error(
                key, command, "command " + std::string(command) + " missing required key " + std::string(key));
        }
    }
    Result<T> read = read_argument<T>(*value);
    if (!read.ok()) return detail::argument_error(key, command, read.error().detail());
    return read;
}

}  // namespace tarvo::json
