#include "model/unicode.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tarvo {
namespace {

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSequence) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"plain", "plain"},
        {"caf\xC3\xA9 \xF0\x9F\x8E\xAC", "caf\xC3\xA9 \xF0\x9F\x8E\xAC"},
        {"caf\xE9", "caf\uFFFD"},               // a Latin-1 byte
        {"\xC3", "\uFFFD"},
        {"a\xE2\x82z", "a\uFFFDz"},              // a truncated sequence is one replacement
        {"\xF0\x9F\x8E", "\uFFFD"},
        {"\xC0\xAF", "\uFFFD\uFFFD"},            // overlong forms are never valid
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // nor surrogates
        {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // nor anything above U+10FFFF
        {"\xFF", "\uFFFD"},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tarvo
