// account_start_sign_in: asks the service for a device authorization, opens its
// verification page in the browser and keeps the authorization as the pending sign-in.
#include "account/account_commands.hpp"
#include "account/service_protocol.hpp"

#include <fmt/format.h>

// g++ 12 mistakes Asio's recycling coroutine-frame allocator (aligned_alloc, then its own
// free) for a mismatched new/delete pair in the ramps of the coroutines below.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarvo {

Task<Result<AccountStatus>> start_sign_in(std::shared_ptr<const AccountLinks> shared, PendingSignInSlot& slot) {
    const AccountLinks& links = *shared;
    HttpRequest request = device_authorization_request(links.service);
    Result<HttpResponse> sent = co_await send_http_request(*links.http, std::move(request));
    if (!sent.ok()) co_return std::move(sent).error();
    const HttpResponse& response = sent.value();
    // The body of a refusal is not read: nothing of it reaches the user.
    if (response.status < 200 || response.status > 299) co_return AppError::other("Could not start Mobe Account sign-in");
    TARVO_CO_TRY(AuthorizationEnvelope envelope, read_json_response<AuthorizationEnvelope>(response));

    PendingSignIn pending = std::move(envelope.authorization);
    // The first poll is due one interval after the answer arrived, whatever the service said.
    pending.next_poll_at = next_poll_time(links.now_ms(), pending.interval_seconds);

    // The address comes from the network: only a web page goes to the desktop's opener,
    // never a file, a script or another program's scheme.
    if (!is_openable_sign_in_page(pending.verification_uri_complete, links.service)) {
        co_return AppError::other("Could not open the sign-in page: Mobe Account sent an address that is not a secure web page");
    }
    Status opened = links.open_in_browser(pending.verification_uri_complete);
    if (!opened.ok()) co_return AppError::other(fmt::format("Could not open the sign-in page: {}", opened.error().display()));

    AccountStatus answer = pending_status(pending);
    auto locked = co_await slot.lock();
    *locked = std::move(pending);
    locked.unlock();
    co_return answer;
}

}  // namespace tarvo
