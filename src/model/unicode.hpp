// Small Unicode helpers over UTF-8 text: white space in the Unicode sense (titles, notes,
// layer ids and log words are trimmed or split by it) and counting characters rather than
// bytes. Invalid bytes never fail: each counts as one character (U+FFFD).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvo {

// One decoded character: its code point (U+FFFD for an invalid byte) and its byte length.
struct Utf8Char {
    char32_t code_point;
    std::size_t length;
};

// Decodes the character at the start of `text` (which must not be empty).
Utf8Char decode_utf8(std::string_view text);

// Characters with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// `text` without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);

// Calls `visit` with every line of `text` (split at '\n'), trimmed as trim_white_space() does,
// so "\r\n" endings and indented lines read the same. Empty lines are visited too.
template <typename Visit>
void for_each_trimmed_line(std::string_view text, Visit&& visit) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        visit(trim_white_space(text.substr(start, end - start)));
        start = end + 1;
    }
}

// Number of characters (Unicode scalar values).
std::size_t count_characters(std::string_view text);

// Bytes (a file path, say) as valid UTF-8: each maximal invalid sequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace tarvo
