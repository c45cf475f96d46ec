/*
 * Converts a parsed nlohmann::json argument into the program's own Value tree so the record reader
 * can read it, and supplies the lookup and error text read_command_arg uses. Conversion is
 * recursive and refuses containers nested past max_depth.
 */
#include "model/json_argument.hpp"

#include <nlohmann/json.hpp>

namespace tarvo::json {
namespace {

Result<Value> convert(const nlohmann::json& j, int depth) {
    using T = nlohmann::json::value_t;
    // Scalars return at once; only arrays and objects reach the depth check, so only containers
    // count toward the limit.
    switch (j.type()) {
        case T::null:
        // A discarded value is read as null.
        case T::discarded: return Value::null_value();
        case T::boolean: return Value::from_bool(j.get<bool>());
        case T::number_integer: return Value::from_int(j.get<std::int64_t>());
        case T::number_unsigned: return Value::from_uint(j.get<std::uint64_t>());
        case T::number_float: return Value::from_real(j.get<double>());
        case T::string: return Value::from_string(j.get_ref<const std::string&>());
        // Binary values have no JSON text form and are refused.
        case T::binary: return AppError::serialization("binary values are not JSON");
        case T::array:
        case T::object: break;
    }
    // The top-level container is depth 0, so one nested at depth max_depth is refused.
    if (depth >= max_depth) return AppError::serialization("recursion limit exceeded");
    if (j.is_array()) {
        std::vector<Value> items;
        items.reserve(j.size());
        for (const auto& element : j) {
            TARVO_TRY(Value item, convert(element, depth + 1));
            items.push_back(std::move(item));
        }
        return Value::array(std::move(items));
    }
    std::vector<std::pair<std::string, Value>> members;
    members.reserve(j.size());
    // Members keep the order the json object yields them in.
    for (const auto& [key, element] : j.items()) {
        TARVO_TRY(Value item, convert(element, depth + 1));
        members.emplace_back(key, std::move(item));
    }
    return Value::object(std::move(members));
}

}  // namespace

Result<Value> from_nlohmann(const nlohmann::json& value) { return convert(value, 0); }

namespace detail {

const nlohmann::json* find_argument(const nlohmann::json& args, std::string_view key) {
    // A non-object argument set is treated like a missing key, so a required argument reports
    // itself missing.
    if (!args.is_object()) return nullptr;
    const auto it = args.find(std::string(key));
    return it == args.end() ? nullptr : &*it;
}

// Example: key "endTimeMs", command "create_clip", message "missing field" gives "invalid args
// `endTimeMs` for command `create_clip`: missing field".
AppError argument_error(std::string_view key, std::string_view command, const std::string& message) {
    return AppError::other("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                           "`: " + message);
}

}  // namespace detail
}  // namespace tarvo::json
