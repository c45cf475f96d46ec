#include "lib/command_args.hpp"

#include <fmt/format.h>

#include <limits>

namespace tarvo {
namespace {

std::string dump(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string float_text(double value) {
    std::string text = fmt::format("{}", value);
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

JsonText json_null() { return {"null"}; }
JsonText json_string(std::string_view text) { return {dump(nlohmann::json(std::string(text)))}; }
JsonText json_integer(std::int64_t value) { return {std::to_string(value)}; }
JsonText json_boolean(bool value) { return {value ? "true" : "false"}; }
JsonText json_value(const nlohmann::json& value) { return {dump(value)}; }

std::string unexpected_json(const nlohmann::json& value, std::string_view expected) {
    std::string what;
    switch (value.type()) {
        case nlohmann::json::value_t::null: what = "null"; break;
        case nlohmann::json::value_t::boolean: what = fmt::format("boolean `{}`", value.get<bool>()); break;
        case nlohmann::json::value_t::number_integer: what = fmt::format("integer `{}`", value.get<std::int64_t>()); break;
        case nlohmann::json::value_t::number_unsigned: what = fmt::format("integer `{}`", value.get<std::uint64_t>()); break;
        case nlohmann::json::value_t::number_float: what = fmt::format("floating point `{}`", float_text(value.get<double>())); break;
        case nlohmann::json::value_t::string: what = fmt::format("string {}", dump(value)); break;
        case nlohmann::json::value_t::array: what = "sequence"; break;
        case nlohmann::json::value_t::object: what = "map"; break;
        default: what = "value"; break;
    }
    return fmt::format("invalid type: {}, expected {}", what, expected);
}

Result<std::string> read_json_text(const nlohmann::json& value) {
    if (!value.is_string()) return AppError::other(unexpected_json(value, "a string"));
    return value.get<std::string>();
}

Result<std::int64_t> read_json_integer(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return AppError::other(fmt::format("invalid value: integer `{}`, expected i64", n));
        }
        return static_cast<std::int64_t>(n);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return AppError::other(unexpected_json(value, "i64"));
}

Result<nlohmann::json> read_json_any(const nlohmann::json& value) { return Result<nlohmann::json>(nlohmann::json(value)); }

const nlohmann::json* CommandArgs::find(std::string_view key) const {
    if (!payload_.is_object()) return nullptr;
    auto it = payload_.find(key);
    if (it == payload_.end()) return nullptr;
    return &*it;
}

AppError CommandArgs::missing(std::string_view key) const {
    return invalid(key, fmt::format("command {} missing required key {}", command_, key));
}

AppError CommandArgs::invalid(std::string_view key, std::string_view reason) const {
    return AppError::other(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason));
}

Result<std::string> CommandArgs::text(std::string_view key) const { return read(key, read_json_text); }

Result<std::int64_t> CommandArgs::integer(std::string_view key) const { return read(key, read_json_integer); }

}  // namespace tarvo
