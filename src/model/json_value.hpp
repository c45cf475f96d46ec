// A parsed JSON value as the record readers see it. Objects keep their members in the
// order in which they were read and keep repeated keys, so a reader of JSON text can
// refuse a key given twice; numbers keep whether they were written as integers.
#pragma once

#include "model/app_error.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvo::json {

struct Value {
    enum class Kind { Null, Bool, Unsigned, Negative, Real, String, Array, Object };

    Kind kind = Kind::Null;
    bool boolean = false;
    std::uint64_t unsigned_value = 0;  // Kind::Unsigned: an integer >= 0
    std::int64_t negative_value = 0;   // Kind::Negative: an integer < 0 (or "-0")
    double real = 0;                   // Kind::Real: written with a fraction or exponent, or too large
    std::string text;                  // Kind::String
    std::vector<Value> items;          // Kind::Array
    std::vector<std::pair<std::string, Value>> members;  // Kind::Object

    static Value null_value() { return {}; }
    static Value from_bool(bool b);
    static Value from_uint(std::uint64_t v);
    static Value from_int(std::int64_t v);
    static Value from_real(double v);
    static Value from_string(std::string s);
    static Value array(std::vector<Value> items = {});
    static Value object(std::vector<std::pair<std::string, Value>> members = {});
};

// Nesting deeper than this is refused, as the IPC layer's parser does.
inline constexpr int max_depth = 128;

// Parses complete JSON text (UTF-8; only white space may follow the value). A failure is
// `Serialization` with the parser's message.
Result<Value> parse(std::string_view text);

// The reader's description of a value of the wrong kind: `null`, "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Value& value);

}  // namespace tarvo::json
