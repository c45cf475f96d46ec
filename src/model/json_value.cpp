/*
 * Turns JSON text into a Value tree and describes values for the record readers' error messages.
 * parse drives nlohmann's SAX parser with a TreeBuilder, which gets one callback per token.
 * TreeBuilder places each value as the root or appends it to the innermost open container, through
 * a stack of pointers. Object members are kept as an ordered list, duplicates included. parse then
 * maps a refused callback, a missing root or a raw NUL byte to a Serialization error.
 */
#include "model/json_value.hpp"

#include "model/classic_numbers.hpp"
#include "model/json_text.hpp"

#include <nlohmann/json.hpp>

#include <optional>

namespace tarvo::json {

Value Value::from_bool(bool b) {
    Value v;
    v.kind = Kind::Bool;
    v.boolean = b;
    return v;
}

Value Value::from_uint(std::uint64_t u) {
    Value v;
    v.kind = Kind::Unsigned;
    v.unsigned_value = u;
    return v;
}

Value Value::from_int(std::int64_t i) {
    // Every integer >= 0 becomes Unsigned, so 5 built by from_int or from_uint is the same Value;
    // only values below 0 are Negative.
    if (i >= 0) return from_uint(static_cast<std::uint64_t>(i));
    Value v;
    v.kind = Kind::Negative;
    v.negative_value = i;
    return v;
}

Value Value::from_real(double r) {
    Value v;
    v.kind = Kind::Real;
    v.real = r;
    return v;
}

Value Value::from_string(std::string s) {
    Value v;
    v.kind = Kind::String;
    v.text = std::move(s);
    return v;
}

Value Value::array(std::vector<Value> items) {
    Value v;
    v.kind = Kind::Array;
    v.items = std::move(items);
    return v;
}

Value Value::object(std::vector<std::pair<std::string, Value>> members) {
    Value v;
    v.kind = Kind::Object;
    v.members = std::move(members);
    return v;
}

namespace {

// Builds a Value from the parser's events, keeping members in document order and
// keeping repeated keys (the record reader refuses them).
class TreeBuilder {
public:
    using json = nlohmann::json;

    bool null() { return put(Value::null_value()); }
    bool boolean(bool b) { return put(Value::from_bool(b)); }
    bool number_integer(json::number_integer_t i) {
        if (i < 0) return put(Value::from_int(i));
        // "-0" arrives here as 0; it is an integer in range like any other.
        Value v;
        // Built by hand rather than through from_int, which would turn 0 into Unsigned and lose
        // the minus sign that "-0" was written with.
        v.kind = Value::Kind::Negative;
        v.negative_value = 0;
        return put(std::move(v));
    }
    bool number_unsigned(json::number_unsigned_t u) { return put(Value::from_uint(u)); }
    // The number's source text is ignored; only its double is kept.
    bool number_float(json::number_float_t r, const std::string&) { return put(Value::from_real(r)); }
    bool string(std::string& s) { return put(Value::from_string(std::move(s))); }
    bool binary(json::binary_t&) { return fail("binary values are not JSON"); }
    bool start_object(std::size_t) { return open(Value::object()); }
    bool start_array(std::size_t) { return open(Value::array()); }
    // The key waits here until insert pairs it with the member's value.
    bool key(std::string& k) {
        pending_key_ = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        std::string_view what = ex.what();
        // Drop the library's "[json.exception.parse_error.101] " tag.
        if (!what.empty() && what.front() == '[') {
            const auto end = what.find("] ");
            if (end != std::string_view::npos) what.remove_prefix(end + 2);
        }
        return fail(std::string(what));
    }

    std::optional<std::string> error;
    std::optional<Value> root;

private:
    bool fail(std::string message) {
        // Only the first message is kept, and returning false stops the parser.
        if (!error) error = std::move(message);
        return false;
    }

    // With no open container the value becomes the root; otherwise it is appended to the innermost
    // container, together with the pending key when that container is an object. The returned
    // pointer is what open pushes for a new container.
    Value* insert(Value v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &*root;
        }
        Value& parent = *stack_.back();
        if (parent.kind == Value::Kind::Array) {
            parent.items.push_back(std::move(v));
            return &parent.items.back();
        }
        parent.members.emplace_back(std::move(pending_key_), std::move(v));
        return &parent.members.back().second;
    }

    bool put(Value v) {
        insert(std::move(v));
        return true;
    }

    bool open(Value v) {
        // Checked before inserting, so at most max_depth (128) containers are open at once; the
        // 129th nested opening fails.
        if (static_cast<int>(stack_.size()) >= max_depth) return fail("recursion limit exceeded");
        stack_.push_back(insert(std::move(v)));
        return true;
    }

    bool close() {
        // Only the pointer is popped; the finished container stays where insert put it.
        stack_.pop_back();
        return true;
    }

    // Pointers stay valid: a container is only appended to while it is the innermost one.
    std::vector<Value*> stack_;
    std::string pending_key_;
};

void append_debug_string(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
        }
        unsigned code = 0;
        if (c < 0x20 || c == 0x7F) {
            code = c;
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0 &&
                   static_cast<unsigned char>(s[i + 1]) >= 0x80) {
            code = static_cast<unsigned char>(s[i + 1]);  // C1 control characters
            ++i;
        } else {
            out.push_back(static_cast<char>(c));
            continue;
        }
        out += "\\u{";
        if (code >= 0x10) out.push_back(hex[code >> 4]);
        out.push_back(hex[code & 0xF]);
        out.push_back('}');
    }
    out.push_back('"');
}

}  // namespace

Result<Value> parse(std::string_view text) {
    TreeBuilder builder;
    const ClassicNumbers classic;
    // The last two arguments require the whole input to be a single value, with only white space
    // after it, and leave comment skipping off.
    const bool ok = nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true, false);
    // Either a callback refused or the parser stopped without a root; when no message was
    // recorded, the fallback text is used.
    if (!ok || builder.error || !builder.root)
        return AppError::serialization(builder.error.value_or("EOF while parsing a value"));
    // The parser takes a NUL byte for the end of the input, so a value followed by a NUL and
    // anything at all would pass. A raw NUL is never part of JSON text.
    if (auto nul = text.find('\0'); nul != std::string_view::npos)
        return AppError::serialization("trailing characters: a NUL byte at offset " + std::to_string(nul));
    return std::move(*builder.root);
}

// Negative holds "-0" as 0, so it is described as "integer `0`". Reals go through describe_double,
// so 1e21 reads "floating point `1e21`".
std::string describe(const Value& value) {
    switch (value.kind) {
        case Value::Kind::Null: return "null";
        case Value::Kind::Bool: return value.boolean ? "boolean `true`" : "boolean `false`";
        case Value::Kind::Unsigned: return "integer `" + std::to_string(value.unsigned_value) + "`";
        case Value::Kind::Negative: return "integer `" + std::to_string(value.negative_value) + "`";
        case Value::Kind::Real: return "floating point `" + describe_double(value.real) + "`";
        case Value::Kind::String: {
            std::string out = "string ";
            append_debug_string(out, value.text);
            return out;
        }
        case Value::Kind::Array: return "sequence";
        case Value::Kind::Object: return "map";
    }
    // Reached only for a kind value outside the enumerators.
    return "null";
}

}  // namespace tarvo::json
