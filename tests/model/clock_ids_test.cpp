/*
 * Tests RFC 3339 formatting of UTC times and the shape of generated UUIDs and tokens. The local
 * matches helper checks a string against a shape pattern rather than fixed text, because the
 * current time and the generated ids change on every run. Uniqueness is checked by collecting
 * outputs in sets, both on one thread and across eight threads.
 */
#include "model/clock.hpp"
#include "model/ids.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace tarvo {
namespace {

using namespace std::chrono;

// Whether `text` matches `pattern`, where '9' stands for a decimal digit, 'h' for a
// lower-case hex digit, 'v' for one of 8, 9, a, b, and every other character for itself.
bool matches(std::string_view text, std::string_view pattern) {
    // Lengths must match first, because the loop indexes both strings at the same position.
    if (text.size() != pattern.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool digit = c >= '0' && c <= '9';
        const bool hex = digit || (c >= 'a' && c <= 'f');
        switch (pattern[i]) {
            case '9': if (!digit) return false; break;
            case 'h': if (!hex) return false; break;
            // v accepts exactly the four values allowed for the variant digit of an RFC 4122 UUID.
            case 'v': if (c != '8' && c != '9' && c != 'a' && c != 'b') return false; break;
            default: if (c != pattern[i]) return false;
        }
    }
    return true;
}

// The fraction is left out when it is zero. Otherwise it is written with 3, 6 or 9 digits,
// whichever is shortest without losing precision: 1000 us becomes .001, 123456 us needs six digits
// and 1 ns needs nine.
TEST(Clock, FractionHasTheShortestOfThreeSixOrNineDigits) {
    const UtcTime epoch{};
    // 2024-02-29T23:59:59 UTC
    const UtcTime leap_day = epoch + seconds(1709251199);
    const std::vector<std::pair<UtcTime, std::string>> cases = {
        {epoch, "1970-01-01T00:00:00+00:00"},
        {leap_day, "2024-02-29T23:59:59+00:00"},
        {leap_day + milliseconds(500), "2024-02-29T23:59:59.500+00:00"},
        {leap_day + milliseconds(7), "2024-02-29T23:59:59.007+00:00"},
        {leap_day + microseconds(123456), "2024-02-29T23:59:59.123456+00:00"},
        {leap_day + microseconds(1000), "2024-02-29T23:59:59.001+00:00"},
        {leap_day + nanoseconds(1), "2024-02-29T23:59:59.000000001+00:00"},
        {leap_day + nanoseconds(123456789), "2024-02-29T23:59:59.123456789+00:00"},
        {leap_day + seconds(1), "2024-03-01T00:00:00+00:00"},
    };
    for (const auto& [time, text] : cases) EXPECT_EQ(format_rfc3339(time), text);
}

TEST(Clock, NowIsUtcWithPlusZeroOffset) {
    const std::string now = now_utc_rfc3339();
    // Any of the four fraction lengths is accepted, since the sub-second part of the current time
    // decides which one appears.
    EXPECT_TRUE(matches(now, "9999-99-99T99:99:99+00:00") || matches(now, "9999-99-99T99:99:99.999+00:00") ||
                matches(now, "9999-99-99T99:99:99.999999+00:00") ||
                matches(now, "9999-99-99T99:99:99.999999999+00:00"))
        << now;
}

TEST(Ids, UuidsAreVersionFourAndTokensAreThirtyTwoHexDigits) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string u = new_uuid();
        const std::string t = new_token();
        EXPECT_TRUE(matches(u, "hhhhhhhh-hhhh-4hhh-vhhh-hhhhhhhhhhhh")) << u;
        // A token has the same 32 hex digits as a UUID without the hyphens, including the version
        // and variant digits.
        EXPECT_TRUE(matches(t, "hhhhhhhhhhhh4hhhvhhhhhhhhhhhhhhh")) << t;
        seen.insert(u);
        seen.insert(t);
    }
    // Getting 200 distinct strings from 100 UUIDs and 100 tokens also shows that no token equals
    // any UUID.
    EXPECT_EQ(seen.size(), 200u);
}

TEST(Ids, GeneratorsAreSafeOnManyThreads) {
    std::vector<std::thread> threads;
    std::vector<std::set<std::string>> results(8);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) results[t].insert(new_uuid());
        });
    for (auto& th : threads) th.join();
    std::set<std::string> all;
    for (const auto& r : results) all.insert(r.begin(), r.end());
    // 8 threads times 500 ids must give 4000 distinct values. Each thread writes only its own set,
    // so the generator is the only thing shared.
    EXPECT_EQ(all.size(), 4000u);
}

}  // namespace
}  // namespace tarvo
