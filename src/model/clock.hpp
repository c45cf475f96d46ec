// Wall-clock instants as the program writes them: RFC 3339 UTC text with a "T", a
// fraction of 3, 6 or 9 digits (the shortest that holds the nanoseconds exactly, none
// when they are zero) and the offset "+00:00", never "Z". Ordering such texts orders the
// instants, which the database's `_at_utc` columns rely on.
#pragma once

#include <chrono>
#include <string>

namespace tarvo {

using UtcTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

UtcTime now_utc();
std::string format_rfc3339(UtcTime time);
std::string now_utc_rfc3339();

// Steps the wall clock that now_utc reads by `step` (back when negative), as an NTP correction
// does: for tests of what the program does when its clock moves under it. Steps add up.
void step_wall_clock_for_tests(std::chrono::nanoseconds step);

}  // namespace tarvo
