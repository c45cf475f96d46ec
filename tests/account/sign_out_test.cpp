// account_sign_out: the session revoked at the service when it can be, the token removed,
// a pending sign-in dropped.
#include "account/support/account_fixture.hpp"

namespace tarvo::testing {
namespace {

constexpr std::string_view kRevoke = "/api/product/session/revoke-current";

class SignOutTest : public AccountTest {};

// With no token and no pending sign-in, signing out succeeds without contacting the service.
TEST_F(SignOutTest, NothingSavedSendsNothing) {
    EXPECT_EQ(sign_out_now().value(), signed_out_status());
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(SignOutTest, TheTokenIsRemovedWhateverTheServiceAnswers) {
    // Every answer code, and later a hang-up, still ends with the token removed: three scripted
    // codes plus the hang-up make four revoke requests.
    for (int code : {200, 401, 500}) {
        credentials->put("tok");
        service.script("POST", std::string(kRevoke), {answer(code, "{}")});
        EXPECT_EQ(sign_out_now().value(), signed_out_status()) << code;
        EXPECT_FALSE(credentials->token());
    }
    credentials->put("tok");
    service.script("POST", std::string(kRevoke), {hang_up()});
    EXPECT_EQ(sign_out_now().value(), signed_out_status());
    EXPECT_FALSE(credentials->token());
    EXPECT_EQ(service.requests(kRevoke).size(), 4u);

    // Two in a row: the second has nothing to revoke.
    EXPECT_EQ(sign_out_now().value(), signed_out_status());
    EXPECT_EQ(service.requests().size(), 4u);
}

// An unreachable service does not block the sign-out: the token and the pending sign-in are both
// cleared.
TEST_F(SignOutTest, AServiceThatIsDownDoesNotStopASignOut) {
    int port = 0;
    {
        StandInAccountService gone;
        port = gone.port();
    }
    AccountLinks offline = plain_links();
    offline.service.base_url = "http://127.0.0.1:" + std::to_string(port);
    credentials->put("tok");
    put_pending(pending_sign_in(now + 60'000, now));
    auto result = block_on(runtime.new_strand(), sign_out(std::make_shared<const AccountLinks>(offline), slot));
    EXPECT_EQ(result.value(), signed_out_status());
    EXPECT_FALSE(credentials->token());
    EXPECT_FALSE(pending());
}

// A pending sign-in without a token is dropped locally, and the following status finds nothing to
// poll.
TEST_F(SignOutTest, APendingSignInIsDroppedWithoutARequest) {
    put_pending(pending_sign_in(now + 60'000, now));
    EXPECT_EQ(sign_out_now().value(), signed_out_status());
    EXPECT_FALSE(pending());
    EXPECT_EQ(status_now().value(), signed_out_status());
    EXPECT_TRUE(service.requests().empty());
}

// The revoke is sent before removal, so a failing removal still leaves one revoke request, and the
// pending sign-in is kept because the sign-out stopped.
TEST_F(SignOutTest, CredentialFailuresStopTheSignOutAndKeepThePendingSignIn) {
    put_pending(pending_sign_in(now + 60'000, now));
    credentials->put("tok");
    credentials->remove_error = AppError::other("Could not remove the saved account: the keyring that holds it is locked");
    EXPECT_EQ(failure_of(sign_out_now()), "Could not remove the saved account: the keyring that holds it is locked");
    EXPECT_TRUE(pending());
    EXPECT_EQ(service.requests(kRevoke).size(), 1u);

    // A failing read stops the sign-out before the revoke and before removal: the request and
    // removal counts stay at 1 while remove_error is still set.
    credentials->read_error = AppError::other("Credential storage is unavailable: no session bus");
    EXPECT_EQ(failure_of(sign_out_now()), "Credential storage is unavailable: no session bus");
    EXPECT_EQ(service.requests(kRevoke).size(), 1u);
    EXPECT_EQ(credentials->removals(), 1);
    EXPECT_TRUE(pending());
}

// A status call that completes a sign-in while a sign-out runs must not leave its token
// behind a sign-out that reported success.
TEST_F(SignOutTest, ATokenSavedByAConcurrentStatusCallIsRemovedToo) {
    ScriptedAnswer slow = answer(200, R"({"status":"authorized","session":{"token":"late-token"}})");
    // The 400 ms delay keeps the poll in flight long enough for the sign-out to start while the
    // status call holds the pending slot.
    slow.delay = std::chrono::milliseconds(400);
    service.script("POST", "/api/device/token", {slow});
    service.script("GET", "/api/product/account", {answer(200, account_body())});
    put_pending(pending_sign_in(now + 60'000, now));

    auto status = spawn(account_status(links(), slot));
    // Waits until the poll has reached the service, so the status call is sure to be holding the
    // slot.
    ASSERT_TRUE(service.wait_for_requests(1));
    // The status call holds the pending sign-in while its poll waits; the sign-out finds no
    // token yet and then waits for that call.
    auto out = spawn(sign_out(links(), slot));
    // The status call finishes signed in and saves its token; the sign-out must then still remove
    // it, as the final checks show.
    auto signed_in = status.get();
    ASSERT_TRUE(signed_in.ok()) << failure_of(signed_in);
    EXPECT_EQ(signed_in->state, "signed_in");
    EXPECT_EQ(out.get().value(), signed_out_status());
    EXPECT_FALSE(credentials->token());
    EXPECT_EQ(status_now().value(), signed_out_status());
}

// A 204 answer is accepted, and the revoke sends the bearer token with content-length 0, no
// content-type and no body.
TEST_F(SignOutTest, TheRevokeRequestCarriesTheBearerTokenAndNoBody) {
    credentials->put("tok-9");
    service.script("POST", std::string(kRevoke), {answer(204)});
    ASSERT_TRUE(sign_out_now().ok());
    auto sent = service.requests(kRevoke);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].header("authorization"), "Bearer tok-9");
    EXPECT_FALSE(sent[0].header("content-type"));
    EXPECT_EQ(sent[0].header("content-length"), "0");
    EXPECT_EQ(sent[0].body, "");
}

}  // namespace
}  // namespace tarvo::testing
