// The bytes of our JSON output: string escaping, number formatting and a small writer
// that lays out values in the compact form or the indented form of "project.json".
//
// Numbers are formatted here rather than by a JSON library because the wire form is
// fixed: shortest round-trip digits, ".0" on whole reals, scientific notation only
// outside a fixed plain range, and null for values that are not finite.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::json {

// Appends `text` as a JSON string (with its quotes). Invalid UTF-8 never fails: each
// maximal invalid byte sequence becomes U+FFFD.
void append_string(std::string& out, std::string_view text);

// Appends a 64-bit real: plain decimal for magnitudes in [1e-5, 1e16), otherwise
// scientific ("1e+16", "2.5e-7"); whole values keep ".0"; non-finite values are null.
void append_double(std::string& out, double value);

// The same for a 32-bit real, digits shortest for the 32-bit value, plain in [1e-6, 1e13).
void append_float(std::string& out, float value);

void append_int(std::string& out, std::int64_t value);
void append_uint(std::string& out, std::uint64_t value);

// A real as the reader's error messages show it: shortest digits, plain notation for
// decimal exponents -5 < e <= 21 (else "1e21", "1.5e-7"), ".0" on whole values.
std::string describe_double(double value);

// Lays out one JSON value. Keys and values are appended in call order; the writer only
// inserts the separators, line breaks and indentation.
class Writer {
public:
    enum class Style { Compact, Indented };

    explicit Writer(Style style = Style::Compact) : style_(style) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view name);

    void string(std::string_view text);
    void int64(std::int64_t value);
    void uint64(std::uint64_t value);
    void real(double value);
    void real32(float value);
    void boolean(bool value);
    void null();

    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    struct Level {
        bool is_object;
        bool empty = true;
    };

    void before_value();
    void newline_and_indent(std::size_t depth);
    void close(char bracket);

    Style style_;
    std::string out_;
    std::vector<Level> levels_;
    bool after_key_ = false;
};

}  // namespace tarvo::json
