#include "model/unicode.hpp"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

TEST(Unicode, TrimRemovesUnicodeWhiteSpaceOnly) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  a b  ", "a b"},
        {"\t\n\v\f\r a \r\n", "a"},
        {"\xc2\xa0\xe3\x80\x80title\xe2\x80\xa9\xe2\x80\xaf", "title"},
        {"\xe2\x80\x8bzero-width\xe2\x80\x8b", "\xe2\x80\x8bzero-width\xe2\x80\x8b"},  // U+200B is not white space
        {"   ", ""},
        {"", ""},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"x\xff", "x\xff"},  // an invalid last byte is kept, never read past
        {"\xa0", "\xa0"},    // a lone continuation byte is not U+00A0
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(trim_white_space(input), expected) << input;
}

TEST(Unicode, CountsCharactersNotBytes) {
    EXPECT_EQ(count_characters(""), 0u);
    EXPECT_EQ(count_characters("abc"), 3u);
    EXPECT_EQ(count_characters("caf\xc3\xa9"), 4u);
    std::string emoji;
    for (int i = 0; i < 500; ++i) emoji += "\xf0\x9f\x8e\xa5";
    EXPECT_EQ(count_characters(emoji), 500u);
    EXPECT_EQ(count_characters("a\xff\xfe"), 3u);
}

TEST(Unicode, DecodesAndRejectsMalformedSequences) {
    EXPECT_EQ(decode_utf8("\xe2\x82\xac").code_point, U'\u20AC');
    EXPECT_EQ(decode_utf8("\xf0\x9f\x8e\xa5").code_point, U'\U0001F3A5');
    EXPECT_EQ(decode_utf8("\xed\xa0\x80").code_point, U'\uFFFD');  // a surrogate
    EXPECT_EQ(decode_utf8("\xc0\xaf").code_point, U'\uFFFD');      // overlong
    EXPECT_EQ(decode_utf8("\xe2\x82").length, 2u);                 // cut short
}

}  // namespace
}  // namespace tarvo
