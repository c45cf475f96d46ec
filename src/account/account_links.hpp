// What the account commands reach besides the pending sign-in: the service and the client
// that talks to it, the saved credential, the desktop's browser and the clock. The program
// builds it from AppState; tests build it with stand-ins.
#pragma once

#include "account/account_service.hpp"
#include "account/http_client.hpp"
#include "account/credential_calls.hpp"
#include "model/app_error.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tarvo {

// Hands an address to the user's default browser; a failure carries the opener's text.
using UrlOpener = std::function<Status(const std::string& url)>;
// The UTC clock in whole milliseconds since the Unix epoch.
using MillisecondClock = std::function<std::int64_t()>;

std::int64_t utc_now_ms();

struct AccountLinks {
    AccountService service;
    std::shared_ptr<HttpClient> http;
    std::shared_ptr<CredentialCalls> credentials;
    UrlOpener open_in_browser;
    MillisecondClock now_ms = utc_now_ms;
};

}  // namespace tarvo
