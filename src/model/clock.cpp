/*
 * Reads the system clock at nanosecond precision, adds a process-wide offset that tests can grow,
 * and writes instants as RFC 3339 UTC text. now_utc_rfc3339 is simply now_utc followed by
 * format_rfc3339. The offset is one atomic counter shared by every thread, so steps from any
 * thread add up.
 */
#include "model/clock.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdint>

namespace tarvo {

namespace {

// Sum of all test steps in nanoseconds; zero until step_wall_clock_for_tests runs. Relaxed order
// suffices because no other data is published through it.
std::atomic<std::int64_t> wall_clock_step_ns{0};

}  // namespace

UtcTime now_utc() {
    const std::chrono::nanoseconds step(wall_clock_step_ns.load(std::memory_order_relaxed));
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) + step;
}

void step_wall_clock_for_tests(std::chrono::nanoseconds step) {
    wall_clock_step_ns.fetch_add(step.count(), std::memory_order_relaxed);
}

std::string format_rfc3339(UtcTime time) {
    using namespace std::chrono;
    // floor rounds toward the earlier day, so an instant before 1970 still gets a non-negative
    // time since midnight.
    const auto day = floor<days>(time);
    const year_month_day date{day};
    const auto since_midnight = time - day;
    const auto secs = floor<seconds>(since_midnight);
    const hh_mm_ss<seconds> tod{secs};
    const auto nanos = static_cast<long long>((since_midnight - secs).count());

    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                  tod.hours().count(), tod.minutes().count(), tod.seconds().count());
    if (nanos != 0) {
        // The shortest exact fraction wins: 250000000 ns writes ".250", 250500000 writes
        // ".250500", 1 writes ".000000001".
        if (nanos % 1'000'000 == 0) out += fmt::format(".{:03}", nanos / 1'000'000);
        else if (nanos % 1'000 == 0) out += fmt::format(".{:06}", nanos / 1'000);
        else out += fmt::format(".{:09}", nanos);
    }
    out += "+00:00";
    return out;
}

std::string now_utc_rfc3339() { return format_rfc3339(now_utc()); }

}  // namespace tarvo
