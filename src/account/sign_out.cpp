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
    Result<std::optional<std::string>> token_read = co_await links.credentials->read_saved_account();
    TARVO_CO_TRY(std::optional<std::string> token, std::move(token_read));
    if (token) {
        Result<HttpRequest> revoke = revoke_request(links.service, *token);
        token.reset();
        if (revoke.ok()) {
            HttpRequest request = std::move(revoke).value();
            // Refused, failed or accepted: the session ends here either way. The request has
            // the client's short limit, so a stalled service delays the sign-out only briefly.
            Result<HttpResponse> ignored = co_await send_http_request(*links.http, std::move(request));
            (void)ignored;
        }
    }

    // The token goes before the pending sign-in's lock is awaited: a status call may hold
    // that lock for as long as its own requests are allowed to take.
    const std::uint64_t saves_before = links.credentials->saves();
    Status removed = co_await links.credentials->remove_saved_account();
    TARVO_CO_CHECK(std::move(removed));

    auto locked = co_await slot.lock();
    // A status call that completed a sign-in meanwhile saved its token under this lock, at
    // the latest before it was released; a successful sign-out never leaves a token behind.
    if (links.credentials->saves() != saves_before) {
        Status removed_again = co_await links.credentials->remove_saved_account();
        TARVO_CO_CHECK(std::move(removed_again));
    }
    locked->reset();
    locked.unlock();
    co_return signed_out_status();
}

}  // namespace tarvo
