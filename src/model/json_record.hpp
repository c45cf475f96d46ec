// Records declared once, read and written by the same declaration.
//
// A record type T gets its JSON form by specializing `json::Record<T>`:
//
//   template <> struct json::Record<CreateClipRequest> {
//       static constexpr std::string_view name = "CreateClipRequest";
//       static constexpr auto fields = std::make_tuple(
//           json::field("startTimeMs", &CreateClipRequest::start_time_ms),
//           json::field("endTimeMs", &CreateClipRequest::end_time_ms));
//   };
//
// The field order is both the member order of the written object and the element order of
// the array form. A member of type std::optional<U> is an optional field (absent or null
// means none; written as null); a field declared with `json::defaulted_field` may be absent
// and then keeps the member's default value (null is still refused); every other field is
// required. Enumerations are declared
// with `json::Enum<E>` (their names). Then:
//
//   to_json(record)             compact JSON text
//   to_json_indented(record)    the indented form ("project.json")
//   read_json_text<T>(text)     a record from JSON text (stored editor state, response bodies)
//   read_value<T>(value, mode)  a record from a parsed value
//
// Read failures are `Serialization` errors whose detail is the reader's message
// ("missing field `endTimeMs`", "invalid type: string \"x\", expected i64", ...).
#pragma once

#include "model/app_error.hpp"
#include "model/json_text.hpp"
#include "model/json_value.hpp"

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarvo::json {

template <typename T>
struct Record;  // specialize: `name` and `fields`

template <typename E>
struct Enum;  // specialize: `names`, an array of std::pair<std::string_view, E> in declaration order

template <typename C, typename M>
struct Field {
    std::string_view key;
    M C::*member;
    bool may_be_absent = false;
};

template <typename C, typename M>
constexpr Field<C, M> field(std::string_view key, M C::*member) {
    return {key, member};
}

// A field that an object may leave out; the member then keeps its default value.
template <typename C, typename M>
constexpr Field<C, M> defaulted_field(std::string_view key, M C::*member) {
    return {key, member, true};
}

template <typename T>
concept IsRecord = requires { Record<T>::name; Record<T>::fields; };

template <typename E>
concept IsEnum = std::is_enum_v<E> && requires { Enum<E>::names; };

// Where a value comes from decides three details of reading.
enum class Source {
    // An already-parsed command argument: object members come in byte order of their keys
    // with no key twice; surplus array elements are refused as "invalid length".
    Argument,
    // JSON text read by the program itself: members in document order, a repeated key is
    // refused, and surplus array elements make the text unreadable.
    Text,
};

namespace detail {

inline AppError read_error(std::string message) { return AppError::serialization(std::move(message)); }

inline AppError invalid_type(const Value& found, std::string_view expected) {
    return read_error("invalid type: " + describe(found) + ", expected " + std::string(expected));
}

inline AppError invalid_value(std::string found, std::string_view expected) {
    return read_error("invalid value: " + found + ", expected " + std::string(expected));
}

inline AppError invalid_length(std::size_t found, std::string_view expected) {
    return read_error("invalid length " + std::to_string(found) + ", expected " + std::string(expected));
}

template <typename I>
constexpr std::string_view integer_name() {
    if constexpr (std::is_same_v<I, std::int8_t>) return "i8";
    else if constexpr (std::is_same_v<I, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
    else if constexpr (std::is_same_v<I, std::int64_t>) return "i64";
    else if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
    else return "u64";
}

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

}  // namespace detail

// Read and write of one C++ type; specialized below for every kind of field.
template <typename T>
struct Codec;

template <>
struct Codec<std::string> {
    static Status read(const Value& v, std::string& out, Source) {
        if (v.kind != Value::Kind::String) return detail::invalid_type(v, "a string");
        out = v.text;
        return ok_status();
    }
    static void write(Writer& w, const std::string& s) { w.string(s); }
};

template <>
struct Codec<bool> {
    static Status read(const Value& v, bool& out, Source) {
        if (v.kind != Value::Kind::Bool) return detail::invalid_type(v, "a boolean");
        out = v.boolean;
        return ok_status();
    }
    static void write(Writer& w, bool b) { w.boolean(b); }
};

// Integers: only JSON integers within the type's range. A number written with a fraction
// or an exponent is refused even when its value is whole.
template <typename I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct Codec<I> {
    static Status read(const Value& v, I& out, Source) {
        constexpr auto name = detail::integer_name<I>();
        switch (v.kind) {
            case Value::Kind::Unsigned:
                if (v.unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
                    return detail::invalid_value("integer `" + std::to_string(v.unsigned_value) + "`", name);
                out = static_cast<I>(v.unsigned_value);
                return ok_status();
            case Value::Kind::Negative:
                if (v.negative_value == 0) {
                    out = 0;
                    return ok_status();
                }
                if constexpr (std::is_unsigned_v<I>) {
                    return detail::invalid_value("integer `" + std::to_string(v.negative_value) + "`", name);
                } else {
                    if (v.negative_value < static_cast<std::int64_t>(std::numeric_limits<I>::min()))
                        return detail::invalid_value("integer `" + std::to_string(v.negative_value) + "`", name);
                    out = static_cast<I>(v.negative_value);
                    return ok_status();
                }
            default:
                return detail::invalid_type(v, name);
        }
    }
    static void write(Writer& w, I value) {
        if constexpr (std::is_signed_v<I>) w.int64(value);
        else w.uint64(value);
    }
};

// Reals accept any JSON number; integers are converted.
template <typename F>
    requires std::is_floating_point_v<F>
struct Codec<F> {
    static Status read(const Value& v, F& out, Source) {
        constexpr std::string_view name = std::is_same_v<F, float> ? "f32" : "f64";
        switch (v.kind) {
            case Value::Kind::Unsigned: out = static_cast<F>(v.unsigned_value); return ok_status();
            case Value::Kind::Negative: out = static_cast<F>(v.negative_value); return ok_status();
            case Value::Kind::Real: out = static_cast<F>(v.real); return ok_status();
            default: return detail::invalid_type(v, name);
        }
    }
    static void write(Writer& w, F value) {
        if constexpr (std::is_same_v<F, float>) w.real32(value);
        else w.real(static_cast<double>(value));
    }
};

template <typename T>
struct Codec<std::optional<T>> {
    static Status read(const Value& v, std::optional<T>& out, Source source) {
        if (v.kind == Value::Kind::Null) {
            out.reset();
            return ok_status();
        }
        T inner{};
        TARVO_CHECK(Codec<T>::read(v, inner, source));
        out = std::move(inner);
        return ok_status();
    }
    static void write(Writer& w, const std::optional<T>& value) {
        if (value) Codec<T>::write(w, *value);
        else w.null();
    }
};

template <typename T>
struct Codec<std::vector<T>> {
    static Status read(const Value& v, std::vector<T>& out, Source source) {
        if (v.kind != Value::Kind::Array) return detail::invalid_type(v, "a sequence");
        out.clear();
        out.reserve(v.items.size());
        for (const Value& item : v.items) {
            T element{};
            TARVO_CHECK(Codec<T>::read(item, element, source));
            out.push_back(std::move(element));
        }
        return ok_status();
    }
    static void write(Writer& w, const std::vector<T>& list) {
        w.begin_array();
        for (const T& element : list) Codec<T>::write(w, element);
        w.end_array();
    }
};

// An enumerated value: its name as a string, or an object whose one key is the name and
// whose value is null.
template <typename E>
    requires IsEnum<E>
struct Codec<E> {
    static std::string one_of() {
        const auto& names = Enum<E>::names;
        std::string out;
        if (names.size() == 1) return "`" + std::string(names[0].first) + "`";
        if (names.size() == 2)
            return "`" + std::string(names[0].first) + "` or `" + std::string(names[1].first) + "`";
        out = "one of ";
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i) out += ", ";
            out += "`" + std::string(names[i].first) + "`";
        }
        return out;
    }

    static Status by_name(const std::string& name, E& out) {
        for (const auto& [text, value] : Enum<E>::names) {
            if (text == name) {
                out = value;
                return ok_status();
            }
        }
        return detail::read_error("unknown variant `" + name + "`, expected " + one_of());
    }

    static Status read(const Value& v, E& out, Source) {
        if (v.kind == Value::Kind::String) return by_name(v.text, out);
        if (v.kind == Value::Kind::Object) {
            if (v.members.size() != 1) return detail::invalid_value("map", "map with a single key");
            const auto& [name, content] = v.members.front();
            TARVO_CHECK(by_name(name, out));
            if (content.kind != Value::Kind::Null) return detail::invalid_type(content, "unit");
            return ok_status();
        }
        return detail::invalid_type(v, "string or map");
    }

    static std::string_view name_of(E value) {
        for (const auto& [text, v] : Enum<E>::names)
            if (v == value) return text;
        return {};
    }

    static void write(Writer& w, E value) { w.string(name_of(value)); }
};

template <typename T>
    requires IsRecord<T>
struct Codec<T> {
    static constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;

    static std::string expected_struct() { return "struct " + std::string(Record<T>::name); }

    static std::string expected_elements() {
        return expected_struct() + " with " + std::to_string(field_count) +
               (field_count == 1 ? " element" : " elements");
    }

    template <std::size_t I>
    static auto& field_at() {
        return std::get<I>(Record<T>::fields);
    }

    template <typename M>
    static constexpr bool is_optional(M T::*) {
        return detail::IsOptional<M>::value;
    }

    static Status read_object(const Value& v, T& out, Source source) {
        std::array<bool, field_count> seen{};
        for (const auto& [key, value] : v.members) {
            Status status = ok_status();
            bool known = false;
            // Finds the field named `key` and reads its value; unknown keys are skipped.
            [&]<std::size_t... I>(std::index_sequence<I...>) {
                ((!known && field_at<I>().key == key
                      ? (known = true,
                         status = seen[I] ? Status(detail::read_error("duplicate field `" + key + "`"))
                                          : read_member(value, out.*(field_at<I>().member), source),
                         seen[I] = true)
                      : false),
                 ...);
            }(std::make_index_sequence<field_count>{});
            if (!status.ok()) return status;
        }
        Status missing = ok_status();
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            ((missing.ok() && !seen[I] && !is_optional(field_at<I>().member) && !field_at<I>().may_be_absent
                  ? (missing = detail::read_error("missing field `" + std::string(field_at<I>().key) + "`"), true)
                  : false),
             ...);
        }(std::make_index_sequence<field_count>{});
        return missing;
    }

    static Status read_array(const Value& v, T& out, Source source) {
        Status status = ok_status();
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            ((status.ok() ? (status = I < v.items.size()
                                          ? read_member(v.items[I], out.*(field_at<I>().member), source)
                                          : Status(detail::invalid_length(v.items.size(), expected_elements())),
                             true)
                          : false),
             ...);
        }(std::make_index_sequence<field_count>{});
        if (!status.ok()) return status;
        if (v.items.size() > field_count) {
            if (source == Source::Argument) return detail::invalid_length(v.items.size(), "fewer elements in array");
            return detail::read_error("trailing characters");
        }
        return ok_status();
    }

    template <typename M>
    static Status read_member(const Value& v, M& member, Source source) {
        return Codec<M>::read(v, member, source);
    }

    static Status read(const Value& v, T& out, Source source) {
        if (v.kind == Value::Kind::Object) return read_object(v, out, source);
        if (v.kind == Value::Kind::Array) return read_array(v, out, source);
        return detail::invalid_type(v, expected_struct());
    }

    static void write(Writer& w, const T& record) {
        w.begin_object();
        std::apply(
            [&](const auto&... f) {
                ((w.key(f.key), Codec<std::remove_cvref_t<decltype(record.*(f.member))>>::write(w, record.*(f.member))),
                 ...);
            },
            Record<T>::fields);
        w.end_object();
    }
};

template <typename T>
concept Writable = requires(Writer& w, const T& v) { Codec<T>::write(w, v); };

// Compact JSON text of a record, a list, a text or any other value with a codec.
template <typename T>
std::string to_json(const T& value) {
    Writer w;
    Codec<T>::write(w, value);
    return w.take();
}

// The indented form: two spaces per level, no line feed after the closing brace.
template <typename T>
std::string to_json_indented(const T& value) {
    Writer w(Writer::Style::Indented);
    Codec<T>::write(w, value);
    return w.take();
}

template <typename T>
void write_value(Writer& w, const T& value) {
    Codec<T>::write(w, value);
}

// Reads a value of type T (a record, a list, a primitive) from a parsed value.
template <typename T>
Result<T> read_value(const Value& value, Source source) {
    T out{};
    Status status = Codec<T>::read(value, out, source);
    if (!status.ok()) return std::move(status).error();
    return out;
}

// Reads a value of type T from JSON text; malformed text and every reader failure are
// `Serialization` errors.
template <typename T>
Result<T> read_json_text(std::string_view text) {
    TARVO_TRY(Value value, parse(text));
    return read_value<T>(value, Source::Text);
}

// The name of an enumerated value as written to JSON.
template <typename E>
    requires IsEnum<E>
std::string_view enum_name(E value) {
    return Codec<E>::name_of(value);
}

}  // namespace tarvo::json

namespace tarvo {
using json::to_json;
using json::to_json_indented;
}  // namespace tarvo
