/*
 * Writes values as JSON text bytes. Strings are escaped, and each invalid UTF-8 run becomes
 * U+FFFD. Reals are first split into sign, shortest round-trip digits and exponent by
 * shortest_decimal, then laid out by append_plain or append_scientific; append_real and
 * describe_double choose between the two with different exponent ranges. Integers go straight
 * through to_chars. Writer appends to out_ in call order, keeping a stack of Levels (one per open
 * container) so it knows where commas go, and an after_key_ flag so the value after a key adds no
 * separator; begins and ends must balance.
 */
#include "model/json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace tarvo::json {
namespace {

// Shortest round-trip digits of a finite value, without sign or leading/trailing zeros,
// and the decimal exponent of the first digit: value = d.ddd x 10^exponent.
struct Decimal {
    // Set from a leading '-' in the to_chars text, which -0.0 also has, so negative zero is
    // written as "-0.0".
    bool negative = false;
    std::string digits;
    int exponent = 0;
};

template <typename F>
Decimal shortest_decimal(F value) {
    char buf[64];
    // Scientific format with no precision gives the shortest digits that read back to the same
    // value: 1234.5 gives "1.2345e+03", 0.0025 gives "2.5e-03".
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    (void)ec;  // 64 bytes hold every float and double
    std::string_view text(buf, static_cast<std::size_t>(end - buf));
    Decimal d;
    if (!text.empty() && text.front() == '-') {
        d.negative = true;
        text.remove_prefix(1);
    }
    const auto e_pos = text.find('e');
    for (char c : text.substr(0, e_pos))
        if (c != '.') d.digits.push_back(c);
    int exponent = 0;
    std::string_view exp_text = text.substr(e_pos + 1);
    bool exp_negative = false;
    // from_chars does not accept a leading '+', so the sign is stripped here by hand: "+03" reads
    // as 3, "-03" as -3.
    if (!exp_text.empty() && (exp_text.front() == '+' || exp_text.front() == '-')) {
        exp_negative = exp_text.front() == '-';
        exp_text.remove_prefix(1);
    }
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    d.exponent = exp_negative ? -exponent : exponent;
    while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
    // Trailing zeros were just trimmed, but one digit is always kept, so zero is the digit string
    // "0"; its exponent is pinned to 0.
    if (d.digits == "0") d.exponent = 0;
    return d;
}

// With exponent e there are e+1 digits before the point: "12345" with e=3 gives "1234.5", "15"
// with e=3 pads to "1500.0", and "25" with e=-3 gives "0." plus two zeros plus "25", that is
// "0.0025".
void append_plain(std::string& out, const Decimal& d) {
    if (d.negative) out.push_back('-');
    const int n = static_cast<int>(d.digits.size());
    if (d.exponent >= 0) {
        const int int_len = d.exponent + 1;
        if (n <= int_len) {
            out += d.digits;
            out.append(static_cast<std::size_t>(int_len - n), '0');
            out += ".0";
        } else {
            out.append(d.digits, 0, static_cast<std::size_t>(int_len));
            out.push_back('.');
            out.append(d.digits, static_cast<std::size_t>(int_len));
        }
    } else {
        out += "0.";
        out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
        out += d.digits;
    }
}

// The exponent has no zero padding: digits "25" with exponent -7 give "2.5e-7"; digits "1" with
// exponent 16 give "1e16", or "1e+16" when plus_sign is set.
void append_scientific(std::string& out, const Decimal& d, bool plus_sign) {
    if (d.negative) out.push_back('-');
    out.push_back(d.digits[0]);
    if (d.digits.size() > 1) {
        out.push_back('.');
        out.append(d.digits, 1);
    }
    out.push_back('e');
    if (d.exponent < 0) out.push_back('-');
    else if (plus_sign) out.push_back('+');
    out += std::to_string(std::abs(d.exponent));
}

template <typename F>
void append_real(std::string& out, F value, int min_plain_exponent, int max_plain_exponent) {
    // NaN and both infinities have no JSON literal, so they are written as null.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    const Decimal d = shortest_decimal(value);
    const bool zero = d.digits == "0";
    // Zero is always plain. Any other value is plain only when its first digit's exponent lies in
    // the inclusive range, so for doubles (-5..15) 1e-5 gives "0.00001" but 1e16 gives "1e+16".
    if (zero || (d.exponent >= min_plain_exponent && d.exponent <= max_plain_exponent)) append_plain(out, d);
    else append_scientific(out, d, true);
}

// Length of the well-formed UTF-8 sequence starting at s[i], or 0 when the bytes there
// do not start one; `bad_len` receives the length of the maximal invalid subpart.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad_len) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    // Lead bytes follow the Unicode well-formed table. C0, C1, F5..FF and stray continuation bytes
    // start nothing. The narrower second-byte range after E0, ED, F0 and F4 rules out overlong
    // forms, surrogates and code points above U+10FFFF.
    if (b0 >= 0xC2 && b0 <= 0xDF) need = 2;
    else if (b0 == 0xE0) need = 3, lo = 0xA0;
    else if (b0 >= 0xE1 && b0 <= 0xEC) need = 3;
    else if (b0 == 0xED) need = 3, hi = 0x9F;
    else if (b0 >= 0xEE && b0 <= 0xEF) need = 3;
    else if (b0 == 0xF0) need = 4, lo = 0x90;
    else if (b0 >= 0xF1 && b0 <= 0xF3) need = 4;
    else if (b0 == 0xF4) need = 4, hi = 0x8F;
    else {
        bad_len = 1;
        return 0;
    }
    std::size_t k = 1;
    // k counts the lead byte plus each continuation byte in range, stopping at the end of the
    // input or at the first byte out of range. For E2 82 41 it stops at k=2, so two bytes become
    // one U+FFFD and 'A' is read next.
    for (; k < need; ++k) {
        if (i + k >= s.size()) break;
        const unsigned char b = byte(i + k);
        const unsigned char min = k == 1 ? lo : 0x80;
        const unsigned char max = k == 1 ? hi : 0xBF;
        if (b < min || b > max) break;
    }
    if (k == need) return need;
    bad_len = k;
    return 0;
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t i = 0;
    while (i < text.size()) {
        // Most text needs no escape: copy each such run at once rather than byte by byte.
        std::size_t plain_end = i;
        while (plain_end < text.size()) {
            const auto p = static_cast<unsigned char>(text[plain_end]);
            // Control bytes, quote, backslash and all bytes from 0x80 end a plain run; DEL (0x7F)
            // stays in it and is copied raw.
            if (p < 0x20 || p >= 0x80 || p == '"' || p == '\\') break;
            ++plain_end;
        }
        if (plain_end > i) {
            out.append(text.data() + i, plain_end - i);
            i = plain_end;
            continue;
        }
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\b': out += "\\b"; break;
                case '\t': out += "\\t"; break;
                case '\n': out += "\\n"; break;
                case '\f': out += "\\f"; break;
                case '\r': out += "\\r"; break;
                default:
                    if (c < 0x20) {
                        out += "\\u00";
                        out.push_back(hex[c >> 4]);
                        out.push_back(hex[c & 0xF]);
                    } else {
                        out.push_back(static_cast<char>(c));
                    }
            }
            ++i;
            continue;
        }
        // When utf8_sequence returns 0 it always sets bad_len to at least 1, so i moves forward on
        // every pass.
        std::size_t bad_len = 0;
        const std::size_t len = utf8_sequence(text, i, bad_len);
        if (len) {
            out.append(text, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            i += bad_len;
        }
    }
    out.push_back('"');
}

// Plain for magnitudes in [1e-5, 1e16), i.e. first-digit exponents -5..15.
void append_double(std::string& out, double value) { append_real(out, value, -5, 15); }

// The float goes through to_chars as a float, so 0.1f gives "0.1" rather than the digits of its
// double widening.
void append_float(std::string& out, float value) { append_real(out, value, -6, 12); }

void append_int(std::string& out, std::int64_t value) {
    // 24 bytes hold the longest int64, "-9223372036854775808", which is 20 characters.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    (void)ec;
    out.append(buf, end);
}

void append_uint(std::string& out, std::uint64_t value) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    (void)ec;
    out.append(buf, end);
}

std::string describe_double(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    const Decimal d = shortest_decimal(value);
    std::string out;
    const int n = static_cast<int>(d.digits.size());
    const int k = d.exponent - n + 1;  // exponent of the last digit
    const int kk = d.exponent + 1;     // digits before the point
    // The first clause is already covered by the second, because k >= 0 implies kk >= 1. This
    // makes plain notation cover first-digit exponents -5..20: 1e20 gives
    // "100000000000000000000.0", while 1e21 gives "1e21" and 1.5e-7 gives "1.5e-7".
    if (d.digits == "0" || (k >= 0 && kk <= 21) || (kk > 0 && kk <= 21) || (kk > -5 && kk <= 0)) {
        append_plain(out, d);
    } else {
        append_scientific(out, d, false);
    }
    return out;
}

void Writer::newline_and_indent(std::size_t depth) {
    out_.push_back('\n');
    out_.append(depth * 2, ' ');
}

// A value right after key() adds nothing, because key() already wrote the comma and the line
// break. A top-level value has no separator. Otherwise every value but the first in its container
// gets a comma, and Indented puts the value on a new line one level deeper than the container.
void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (levels_.empty()) return;
    Level& level = levels_.back();
    if (!level.empty) out_.push_back(',');
    level.empty = false;
    if (style_ == Style::Indented) newline_and_indent(levels_.size());
}

void Writer::key(std::string_view name) {
    // Must only be called with an object open. It does the separator work itself and sets
    // after_key_, so the value that follows adds none.
    Level& level = levels_.back();
    if (!level.empty) out_.push_back(',');
    level.empty = false;
    if (style_ == Style::Indented) newline_and_indent(levels_.size());
    append_string(out_, name);
    out_.push_back(':');
    if (style_ == Style::Indented) out_.push_back(' ');
    after_key_ = true;
}

void Writer::begin_object() {
    before_value();
    out_.push_back('{');
    // The new level starts empty, so its first entry gets no comma.
    levels_.push_back({true});
}

void Writer::begin_array() {
    before_value();
    out_.push_back('[');
    levels_.push_back({false});
}

void Writer::close(char bracket) {
    // An empty container closes right after its opening bracket, as "{}" or "[]". Otherwise
    // Indented puts the closing bracket on its own line at the parent's depth, which is why the
    // level is popped before indenting.
    const bool was_empty = levels_.back().empty;
    levels_.pop_back();
    if (style_ == Style::Indented && !was_empty) newline_and_indent(levels_.size());
    out_.push_back(bracket);
}

void Writer::end_object() { close('}'); }
void Writer::end_array() { close(']'); }

void Writer::string(std::string_view text) {
    // Every value writer calls before_value before appending, so the separator always comes before
    // the value.
    before_value();
    append_string(out_, text);
}

void Writer::int64(std::int64_t value) {
    before_value();
    append_int(out_, value);
}

void Writer::uint64(std::uint64_t value) {
    before_value();
    append_uint(out_, value);
}

void Writer::real(double value) {
    before_value();
    append_double(out_, value);
}

void Writer::real32(float value) {
    before_value();
    append_float(out_, value);
}

void Writer::boolean(bool value) {
    before_value();
    out_ += value ? "true" : "false";
}

void Writer::null() {
    before_value();
    out_ += "null";
}

}  // namespace tarvo::json
