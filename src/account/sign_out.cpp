// account_sign_out: revokes the saved session at the service (whatever the outcome), removes
// the saved token and drops a pending sign-in. It succeeds offline.
#include "account/account_commands.hpp"
#include "account/service_protocol.hpp"

// g++ 12 mistakes Asio's recycling coroutine-frame allocator (aligned_alloc, then its own
// free) for a mismatched new/delete pair in the ramps of the coroutines below.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarvo {

Task<Result<AccountStatus>> sign_out(std::shared_ptr<const AccountLinks> shared, PendingSignInSlot& slot) {
    const AccountLinks& links = *shared;
    TARVO_CO_TRY(std::optional<std::string> token, links.credentials->read_saved_account());
    if (token) {
        Result<HttpRequest> revoke = revoke_request(links.service, *token);
        token.reset();
        if (revoke.ok()) {
            HttpRequest request = std::move(revoke).value();
            // Refused, failed or accepted: the session ends here either way.
            Result<HttpResponse> ignored = co_await send_http_request(*links.http, std::move(request));
            (void)ignored;
        }
    }

    // The removal runs under the pending sign-in's lock: a status call that completes a
    // sign-in meanwhile saves its token before the removal, never after it, so a
    // successful sign-out never leaves a token behind.
    auto locked = co_await slot.lock();
    TARVO_CO_CHECK(links.credentials->remove_saved_account());
    locked->reset();
    locked.unlock();
    co_return signed_out_status();
}

}  // namespace tarvo
