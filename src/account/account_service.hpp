// Where the account commands send their requests: Mobe Account at its one built-in https
// address. A test build or the headless driver may point them at a stand-in service instead,
// and only at one on a loopback address (127.0.0.0/8 or [::1]).
#pragma once

#include "model/app_error.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tarvo {

// Scheme and host of the account service, no path and no trailing slash.
inline constexpr std::string_view kAccountServiceAddress = "https://account.mobelabs.com";

struct AccountService {
    std::string base_url;
    // The base is a stand-in on this machine, set by a test build.
    bool loopback_test_service = false;
};

// The built-in service, or the stand-in at `test_override` when it is "http://" or
// "https://" followed by a loopback IP address and an optional port, and nothing else.
Result<AccountService> account_service(const std::optional<std::string>& test_override);

// Whether the account service's verification page may be handed to the browser: an https
// address with a host; http only on a loopback address while the stand-in service is used.
bool is_openable_sign_in_page(std::string_view address, const AccountService& service);

}  // namespace tarvo
