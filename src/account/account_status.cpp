// account_status: the account of the saved token, or the state of the pending sign-in,
// polled at most once per interval; a poll that is answered "authorized" saves the token
// and reads the account.
#include "account/account_commands.hpp"
#include "account/service_protocol.hpp"

// g++ 12 mistakes Asio's recycling coroutine-frame allocator (aligned_alloc, then its own
// free) for a mismatched new/delete pair in the ramps of the coroutines below.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarvo {
namespace {

// The account of the saved token ("signed_in"), or "signed_out" once the service rejects
// the token, which is then removed.
Task<Result<AccountStatus>> fetch_account_status(const AccountLinks& links) {
    Result<std::optional<std::string>> token_read = co_await links.credentials->read_saved_account();
    TARVO_CO_TRY(std::optional<std::string> token, std::move(token_read));
    if (!token) co_return AppError::other("Account token is unavailable");
    TARVO_CO_TRY(HttpRequest request, account_request(links.service, *token));
    token.reset();
    Result<HttpResponse> sent = co_await send_http_request(*links.http, std::move(request));
    if (!sent.ok()) co_return std::move(sent).error();
    const HttpResponse& response = sent.value();
    if (response.status == 401) {
        Status removed = co_await links.credentials->remove_saved_account();
        TARVO_CO_CHECK(std::move(removed));
        co_return signed_out_status();
    }
    if (response.status < 200 || response.status > 299) co_return AppError::other("Mobe Account is temporarily unavailable");
    TARVO_CO_TRY(AccountEnvelope envelope, read_json_response<AccountEnvelope>(response));
    AccountStatus status;
    status.state = "signed_in";
    status.account = std::move(envelope.account);
    co_return status;
}

}  // namespace

Task<Result<AccountStatus>> account_status(std::shared_ptr<const AccountLinks> shared, PendingSignInSlot& slot) {
    const AccountLinks& links = *shared;
    // Held to the end, requests included: each call sees the slot as the one before left it.
    auto locked = co_await slot.lock();
    std::optional<PendingSignIn>& pending = *locked;

    Result<std::optional<std::string>> saved_read = co_await links.credentials->read_saved_account();
    TARVO_CO_TRY(std::optional<std::string> saved, std::move(saved_read));
    if (saved) {
        saved.reset();
        Result<AccountStatus> fetched = co_await fetch_account_status(links);
        co_return fetched;
    }
    if (!pending) co_return signed_out_status();

    const std::int64_t now = links.now_ms();
    if (now >= pending->expires_at) {
        pending.reset();
        co_return status_with_state("expired");
    }
    if (now < pending->next_poll_at) co_return pending_status(*pending);

    // Moved before anything is sent, so a failed poll is not repeated before the next interval.
    pending->next_poll_at = next_poll_time(now, pending->interval_seconds);
    HttpRequest request = token_poll_request(links.service, pending->device_code);
    Result<HttpResponse> sent = co_await send_http_request(*links.http, std::move(request));
    if (!sent.ok()) co_return std::move(sent).error();
    // The poll's status code is not looked at: the service explains itself in the body.
    TARVO_CO_TRY(PollResponse poll, read_json_response<PollResponse>(sent.value()));

    if (poll.status == "authorized") {
        if (!poll.session) co_return AppError::other("Sign-in response was incomplete");
        Status saved_token = co_await links.credentials->save_account(poll.session->token);
        TARVO_CO_CHECK(std::move(saved_token));
        poll.session.reset();
        pending.reset();
        Result<AccountStatus> fetched = co_await fetch_account_status(links);
        co_return fetched;
    }
    if (poll.status == "denied") {
        pending.reset();
        co_return status_with_state("denied");
    }
    if (poll.status == "expired" || poll.status == "invalid") {
        pending.reset();
        co_return status_with_state("expired");
    }
    co_return pending_status(*pending);
}

}  // namespace tarvo
