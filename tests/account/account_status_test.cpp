// account_status: the saved token's account, the pending sign-in's polls and their answers.
#include "account/support/account_fixture.hpp"

namespace tarvo::testing {
namespace {

constexpr std::string_view kPoll = "/api/device/token";
constexpr std::string_view kAccount = "/api/product/account";

// Scripts the fake service per method and path and counts the requests it received.
class AccountStatusTest : public AccountTest {
protected:
    void answer_poll(std::vector<ScriptedAnswer> answers) { service.script("POST", std::string(kPoll), std::move(answers)); }
    void answer_account(std::vector<ScriptedAnswer> answers) {
        service.script("GET", std::string(kAccount), std::move(answers));
    }
    static std::string poll_body(std::string_view status) { return R"({"status":")" + std::string(status) + R"("})"; }
    std::size_t polls() const { return service.requests(kPoll).size(); }
    // Folds a failure into the same string as a state, so each test compares a single value.
    std::string state_of(const Result<AccountStatus>& result) { return result.ok() ? result->state : failure_of(result); }
};

// With no token and no pending sign-in, the answer comes without touching the service.
TEST_F(AccountStatusTest, NothingSavedAndNothingPendingIsSignedOutWithoutARequest) {
    auto status = status_now();
    ASSERT_TRUE(status.ok()) << failure_of(status);
    EXPECT_EQ(status.value(), signed_out_status());
    EXPECT_TRUE(service.requests().empty());
}

// A saved token takes precedence: the account is read with it as a Bearer header, and the pending
// sign-in is neither polled nor changed.
TEST_F(AccountStatusTest, ASavedTokenReadsTheAccountAndLeavesAPendingSignInAlone) {
    credentials->put("tok-1");
    put_pending(pending_sign_in(now + 60'000, now));
    answer_account({answer(200, account_body("Ada", "ada@example.com"))});
    auto status = status_now();
    ASSERT_TRUE(status.ok()) << failure_of(status);
    EXPECT_EQ(to_json(status.value()),
              R"({"state":"signed_in","account":{"name":"Ada","email":"ada@example.com","providers":["password"],)"
              R"("preferences":null,"usage":null},"userCode":null,"expiresAt":null,"intervalSeconds":null})");
    EXPECT_EQ(pending(), pending_sign_in(now + 60'000, now));
    ASSERT_EQ(service.requests().size(), 1u);
    EXPECT_EQ(service.requests(kAccount).at(0).header("authorization"), "Bearer tok-1");
}

// An expiry equal to now already counts as expired. It is reported once and the record is removed,
// so the next call shows signed_out; neither call makes a request.
TEST_F(AccountStatusTest, TheSignInExpiresAtItsInstantWithoutARequest) {
    put_pending(pending_sign_in(now, now));
    EXPECT_EQ(state_of(status_now()), "expired");
    EXPECT_FALSE(pending());
    EXPECT_EQ(state_of(status_now()), "signed_out");
    EXPECT_TRUE(service.requests().empty());
}

// With the next poll due at now+1, the first call does not poll. At exactly now+1 it polls once,
// sends the device code and schedules the next poll at the fixture's interval, 5000 ms later.
TEST_F(AccountStatusTest, APollIsMadeExactlyWhenItIsDue) {
    answer_poll({answer(200, poll_body("authorization_pending"))});
    put_pending(pending_sign_in(now + 60'000, now + 1));
    auto early = status_now();
    ASSERT_TRUE(early.ok()) << failure_of(early);
    EXPECT_EQ(early.value(), pending_status(pending_sign_in(now + 60'000, now + 1)));
    EXPECT_EQ(polls(), 0u);

    now += 1;
    EXPECT_EQ(state_of(status_now()), "pending");
    EXPECT_EQ(polls(), 1u);
    EXPECT_EQ(pending()->next_poll_at, now + 5000);
    EXPECT_EQ(service.requests(kPoll).at(0).body, R"({"deviceCode":"device-1"})");
}

// An interval of zero is treated as one second, both in the next poll time and in the interval
// shown.
TEST_F(AccountStatusTest, AnIntervalOfZeroPollsEverySecondAndShowsOne) {
    answer_poll({answer(200, poll_body("authorization_pending"))});
    put_pending(pending_sign_in(now + 60'000, now, 0));
    auto status = status_now();
    ASSERT_TRUE(status.ok()) << failure_of(status);
    EXPECT_EQ(status->interval_seconds, 1u);
    EXPECT_EQ(pending()->next_poll_at, now + 1000);
}

// An unrecognized poll status keeps the sign-in pending, even with an HTTP error code.
TEST_F(AccountStatusTest, AnUnknownPollStatusIsStillPendingWhateverTheStatusCode) {
    answer_poll({answer(400, poll_body("slow_down"))});
    put_pending(pending_sign_in(now + 60'000, now));
    EXPECT_EQ(state_of(status_now()), "pending");
    EXPECT_TRUE(pending());
}

// An authorized poll saves the token, removes the pending record and reads the account with the
// new token, all in one call.
TEST_F(AccountStatusTest, AnAuthorizedPollSavesTheTokenAndReadsTheAccountWithIt) {
    answer_poll({answer(200, R"({"status":"authorized","session":{"token":"fresh-token","expires":1}})")});
    answer_account({answer(200, account_body())});
    put_pending(pending_sign_in(now + 60'000, now));
    auto status = status_now();
    ASSERT_TRUE(status.ok()) << failure_of(status);
    EXPECT_EQ(status->state, "signed_in");
    ASSERT_TRUE(status->account);
    EXPECT_EQ(status->account->name, "Ada");
    EXPECT_EQ(credentials->token(), "fresh-token");
    EXPECT_FALSE(pending());
    EXPECT_EQ(service.requests(kAccount).at(0).header("authorization"), "Bearer fresh-token");
}

// denied and expired are shown as they are, and invalid is shown as expired. Each ends the sign-in
// and is reported once, after which the state is signed_out.
TEST_F(AccountStatusTest, SettledPollsEndTheSignInAndAreReportedOnce) {
    const std::pair<std::string, std::string> outcomes[] = {
        {"denied", "denied"}, {"expired", "expired"}, {"invalid", "expired"}};
    for (const auto& [answered, shown] : outcomes) {
        answer_poll({answer(200, poll_body(answered))});
        put_pending(pending_sign_in(now + 60'000, now));
        EXPECT_EQ(state_of(status_now()), shown) << answered;
        EXPECT_FALSE(pending());
        EXPECT_EQ(state_of(status_now()), "signed_out");
    }
    // The comparison is exact.
    answer_poll({answer(200, poll_body("Denied"))});
    put_pending(pending_sign_in(now + 60'000, now));
    EXPECT_EQ(state_of(status_now()), "pending");
}

// A network failure, an undecodable 502 and an authorized answer without a session (missing or
// null) each keep the sign-in and push the next poll back one interval. A second call at the same
// instant returns pending without polling (still three polls), and no token is saved.
TEST_F(AccountStatusTest, AFailedPollKeepsTheSignInAndIsNotRepeatedBeforeTheNextInterval) {
    put_pending(pending_sign_in(now + 60'000, now));
    answer_poll({hang_up()});
    EXPECT_EQ(failure_of(status_now()), "Account network request failed: error sending request for url (" + url(kPoll) + ")");
    ASSERT_TRUE(pending());
    EXPECT_EQ(pending()->next_poll_at, now + 5000);

    answer_poll({answer(502, "<html><body>Bad gateway</body></html>")});
    now += 5000;
    EXPECT_EQ(failure_of(status_now()), "Account network request failed: error decoding response body");
    EXPECT_TRUE(pending());

    answer_poll({answer(200, R"({"status":"authorized"})"), answer(200, R"({"status":"authorized","session":null})")});
    now += 5000;
    EXPECT_EQ(failure_of(status_now()), "Sign-in response was incomplete");
    EXPECT_EQ(state_of(status_now()), "pending");
    EXPECT_EQ(polls(), 3u);
    now += 5000;
    EXPECT_EQ(failure_of(status_now()), "Sign-in response was incomplete");
    EXPECT_EQ(polls(), 4u);
    EXPECT_FALSE(credentials->token());
}

// The token is saved before the account is read. A 503 on that read reports a failure, but the
// next call already shows signed_in.
TEST_F(AccountStatusTest, AFailedAccountReadAfterSignInLeavesTheUserSignedIn) {
    answer_poll({answer(200, R"({"status":"authorized","session":{"token":"t"}})")});
    answer_account({answer(503), answer(200, account_body())});
    put_pending(pending_sign_in(now + 60'000, now));
    EXPECT_EQ(failure_of(status_now()), "Mobe Account is temporarily unavailable");
    EXPECT_FALSE(pending());
    EXPECT_EQ(state_of(status_now()), "signed_in");
}

// When the token cannot be saved, the sign-in stays pending and the next poll is rescheduled as
// after any other failure.
TEST_F(AccountStatusTest, ATokenThatCannotBeSavedKeepsTheSignInPending) {
    credentials->save_error = AppError::other("Could not save the account securely: the keyring is full");
    answer_poll({answer(200, R"({"status":"authorized","session":{"token":"t"}})")});
    put_pending(pending_sign_in(now + 60'000, now));
    EXPECT_EQ(failure_of(status_now()), "Could not save the account securely: the keyring is full");
    EXPECT_EQ(pending()->next_poll_at, now + 5000);
}

// Only a 401 removes the token. A 500, an undecodable body, a null account and a network failure
// keep it, and so does a failed removal, whose error is shown. Once removal succeeds, the state is
// signed_out and later calls make no request.
TEST_F(AccountStatusTest, ARejectedTokenIsRemovedAndOtherFailuresKeepIt) {
    credentials->put("tok");
    answer_account({answer(500, account_body())});
    EXPECT_EQ(failure_of(status_now()), "Mobe Account is temporarily unavailable");
    EXPECT_EQ(credentials->token(), "tok");

    answer_account({answer(200, "{}")});
    EXPECT_EQ(failure_of(status_now()), "Account network request failed: error decoding response body");
    answer_account({answer(200, R"({"account":null})")});
    EXPECT_EQ(failure_of(status_now()), "Account network request failed: error decoding response body");
    EXPECT_EQ(credentials->token(), "tok");

    answer_account({hang_up()});
    EXPECT_EQ(failure_of(status_now()), "Account network request failed: error sending request for url (" + url(kAccount) + ")");
    EXPECT_EQ(credentials->token(), "tok");

    credentials->remove_error = AppError::other("Could not remove the saved account: locked");
    answer_account({answer(401, "not json")});
    EXPECT_EQ(failure_of(status_now()), "Could not remove the saved account: locked");
    EXPECT_EQ(credentials->token(), "tok");

    credentials->remove_error.reset();
    EXPECT_EQ(status_now().value(), signed_out_status());
    EXPECT_FALSE(credentials->token());
    const std::size_t requests = service.requests().size();
    EXPECT_EQ(status_now().value(), signed_out_status());
    EXPECT_EQ(service.requests().size(), requests);
}

// A credential read error is reported before anything else happens: the pending record is
// untouched and no request is made.
TEST_F(AccountStatusTest, ACredentialThatCannotBeReadChangesNothing) {
    credentials->read_error = AppError::other("Credential storage is unavailable: no session bus");
    put_pending(pending_sign_in(now + 60'000, now));
    EXPECT_EQ(failure_of(status_now()), "Credential storage is unavailable: no session bus");
    EXPECT_EQ(pending(), pending_sign_in(now + 60'000, now));
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(AccountStatusTest, TheTokenIsNeverShownInAnError) {
    credentials->put("very-secret-token");
    answer_account({hang_up()});
    std::string shown = failure_of(status_now());
    EXPECT_EQ(shown.find("very-secret-token"), std::string::npos) << shown;

    // A token that could not travel in a header fails before anything is sent.
    credentials->put("tok\r\nX-Injected: 1");
    shown = failure_of(status_now());
    EXPECT_EQ(shown, "Account network request failed: error building request for url (" + url(kAccount) + ")");
    // The single request counted is the earlier hang-up; the malformed token sent nothing.
    EXPECT_EQ(service.requests().size(), 1u);
}

// The second call starts while the first call's poll is still in flight. It waits for that call to
// finish and finds the next poll not yet due, so only one poll is made.
TEST_F(AccountStatusTest, OverlappingCallsRunOneAfterTheOther) {
    ScriptedAnswer slow = answer(200, poll_body("authorization_pending"));
    slow.delay = std::chrono::milliseconds(300);
    answer_poll({slow});
    put_pending(pending_sign_in(now + 60'000, now));
    auto first = spawn(account_status(links(), slot));
    ASSERT_TRUE(service.wait_for_requests(1));
    auto second = spawn(account_status(links(), slot));
    EXPECT_EQ(state_of(first.get()), "pending");
    EXPECT_EQ(state_of(second.get()), "pending");
    EXPECT_EQ(polls(), 1u);
}

}  // namespace
}  // namespace tarvo::testing
