/*
 * Decodes UTF-8 one character at a time, accepting only shortest-form scalar values, and builds
 * trimming, counting and lossy conversion on that single decoder. Each malformed piece becomes
 * U+FFFD with a length of at least one byte, so every loop that consumes decoded lengths always
 * advances and ends.
 */
#include "model/unicode.hpp"

namespace tarvo {

Utf8Char decode_utf8(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b0 = byte(0);
    if (b0 < 0x80) return {b0, 1};
    std::size_t need;
    char32_t cp;
    // The allowed range for the first continuation byte depends on the lead byte: after 0xE0 and
    // 0xF0 it rejects overlong forms, after 0xED it rejects surrogates, and after 0xF4 it stops at
    // U+10FFFF. Leads 0x80–0xC1 and 0xF5–0xFF fall to the final else.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) need = 2, cp = b0 & 0x1F;
    else if (b0 == 0xE0) need = 3, cp = 0, lo = 0xA0;
    else if (b0 >= 0xE1 && b0 <= 0xEF) need = 3, cp = b0 & 0x0F, hi = b0 == 0xED ? 0x9F : 0xBF;
    else if (b0 == 0xF0) need = 4, cp = 0, lo = 0x90;
    else if (b0 >= 0xF1 && b0 <= 0xF4) need = 4, cp = b0 & 0x07, hi = b0 == 0xF4 ? 0x8F : 0xBF;
    else return {U'\uFFFD', 1};
    for (std::size_t k = 1; k < need; ++k) {
        // A missing or bad byte at position k returns length k, so that byte starts the next
        // decode. For example, C3 A9 gives (0x03 << 6) | 0x29 = U+00E9, while C3 41 gives U+FFFD
        // of length 1 and then 'A'.
        if (k >= text.size()) return {U'\uFFFD', k};
        const unsigned char b = byte(k);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return {U'\uFFFD', k};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, need};
}

bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
    while (!text.empty()) {
        const Utf8Char c = decode_utf8(text);
        if (!is_unicode_white_space(c.code_point)) break;
        text.remove_prefix(c.length);
    }
    // From the end: step back over continuation bytes to the start of the last character.
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        const Utf8Char c = decode_utf8(text.substr(start));
        // A tail that does not decode to exactly the last bytes, such as a stray continuation
        // byte, ends the trim and is kept.
        if (start + c.length != text.size() || !is_unicode_white_space(c.code_point)) break;
        text.remove_suffix(c.length);
    }
    return text;
}

std::size_t count_characters(std::string_view text) {
    std::size_t count = 0;
    while (!text.empty()) {
        text.remove_prefix(decode_utf8(text).length);
        ++count;
    }
    return count;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const Utf8Char c = decode_utf8(bytes);
        // A broken sequence decodes as U+FFFD, which is exactly what replaces it.
        if (c.code_point == U'\uFFFD') {
            out.append("\xEF\xBF\xBD");
        } else {
            out.append(bytes.substr(0, c.length));
        }
        bytes.remove_prefix(c.length);
    }
    return out;
}

}  // namespace tarvo
