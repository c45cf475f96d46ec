// The device authorization that waits for the user's approval, and when it is next polled.
#pragma once

#include "model/json_record.hpp"
#include "runtime/async_mutex.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tarvo {

// A device authorization as the account service issues it. Kept whole as the pending
// sign-in, with `next_poll_at` set by the program: the service's own value is read and
// then replaced.
struct DeviceAuthorization {
    std::string device_code;
    std::string user_code;
    std::string verification_uri_complete;
    std::int64_t expires_at = 0;         // milliseconds since the Unix epoch (UTC)
    std::uint64_t interval_seconds = 0;  // as received: 0 stays 0 and counts as 1 where used
    std::int64_t next_poll_at = 0;       // milliseconds since the Unix epoch (UTC)

    bool operator==(const DeviceAuthorization&) const = default;
};

using PendingSignIn = DeviceAuthorization;

// The one pending sign-in of the program; only the account commands lock it.
using PendingSignInSlot = AsyncGuarded<std::optional<PendingSignIn>>;

// `now_ms` plus max(interval, 1) seconds, the product and the sum each held at the largest
// signed 64-bit value.
std::int64_t next_poll_time(std::int64_t now_ms, std::uint64_t interval_seconds);

}  // namespace tarvo

namespace tarvo::json {

template <>
struct Record<DeviceAuthorization> {
    static constexpr std::string_view name = "DeviceAuthorization";
    static constexpr auto fields = std::make_tuple(
        field("deviceCode", &DeviceAuthorization::device_code), field("userCode", &DeviceAuthorization::user_code),
        field("verificationUriComplete", &DeviceAuthorization::verification_uri_complete),
        field("expiresAt", &DeviceAuthorization::expires_at),
        field("intervalSeconds", &DeviceAuthorization::interval_seconds),
        defaulted_field("nextPollAt", &DeviceAuthorization::next_poll_at));
};

}  // namespace tarvo::json
