// account_start_sign_in against the stand-in service.
#include "account/support/account_fixture.hpp"

#include <nlohmann/json.hpp>

#include <limits>

namespace tarvo::testing {
namespace {

constexpr std::string_view kStart = "/api/device/authorization";

class SignInTest : public AccountTest {
protected:
    // An http address on the loopback service, openable only because the fixture marks its service
    // as a loopback test service.
    std::string page() const { return service.base_url() + "/verify?code=ABCD"; }
    void answer_start(ScriptedAnswer a) { service.script("POST", std::string(kStart), {std::move(a)}); }
    // Scripts a valid start answer with the given expiry and polling interval in seconds.
    void authorize(std::int64_t expires_at, std::uint64_t interval) {
        answer_start(answer(200, authorization_body("dev-1", "ABCD-EFGH", page(), expires_at, interval)));
    }
};

// The status carries the service's code, expiry and interval, the page opens once, and the first
// poll is due one interval later: now + 5 × 1000 = now + 5000. Starting sends no poll and removes
// no saved token.
TEST_F(SignInTest, AStartedSignInIsPendingOpensThePageAndPollsOneIntervalLater) {
    authorize(now + 600'000, 5);
    auto started = sign_in();
    ASSERT_TRUE(started.ok()) << failure_of(started);
    EXPECT_EQ(to_json(started.value()), R"({"state":"pending","account":null,"userCode":"ABCD-EFGH","expiresAt":)" +
                                            std::to_string(now + 600'000) + R"(,"intervalSeconds":5})");
    EXPECT_EQ(opened_pages(), std::vector<std::string>{page()});

    auto stored = pending();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->device_code, "dev-1");
    EXPECT_EQ(stored->verification_uri_complete, page());
    EXPECT_EQ(stored->next_poll_at, now + 5000);
    EXPECT_EQ(service.requests().size(), 1u);
    EXPECT_EQ(credentials->removals(), 0);
}

// Interval 0 is stored raw but reported and scheduled as 1 second, so the poll is due at now +
// 1000.
TEST_F(SignInTest, TheNextPollTimeTakesZeroAsOneSecondAndStopsAtTheLargestInstant) {
    authorize(now + 60'000, 0);
    auto started = sign_in();
    ASSERT_TRUE(started.ok()) << failure_of(started);
    EXPECT_EQ(started->interval_seconds, 1u);
    EXPECT_EQ(pending()->interval_seconds, 0u);
    EXPECT_EQ(pending()->next_poll_at, now + 1000);

    // The largest uint64 divided by 1000, times 1000, is far beyond the int64 range, so the next
    // poll time saturates at the largest int64 rather than wrapping.
    authorize(now + 60'000, std::numeric_limits<std::uint64_t>::max() / 1000);
    ASSERT_TRUE(sign_in().ok());
    EXPECT_EQ(pending()->next_poll_at, std::numeric_limits<std::int64_t>::max());

    // Adding 1000 to max − 10 would overflow and also saturates; a negative clock is not refused:
    // −5000 + 2 × 1000 = −3000.
    EXPECT_EQ(next_poll_time(std::numeric_limits<std::int64_t>::max() - 10, 1), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(next_poll_time(-5000, 2), -3000);
}

// Empty codes and a negative expiry are passed on as given, the extra verificationUri key is
// ignored, and nextPollAt 42 is replaced by now + 3 × 1000.
TEST_F(SignInTest, TheServicesOwnValuesArePassedOnUncheckedButItsNextPollTimeIsReplaced) {
    std::string body = R"({"authorization":{"deviceCode":"","userCode":"","verificationUriComplete":")" + page() +
                       R"(","expiresAt":-1,"intervalSeconds":3,"nextPollAt":42,"verificationUri":"http://x"}})";
    answer_start(answer(200, body));
    auto started = sign_in();
    ASSERT_TRUE(started.ok()) << failure_of(started);
    EXPECT_EQ(started->user_code, "");
    EXPECT_EQ(started->expires_at, -1);
    EXPECT_EQ(pending()->next_poll_at, now + 3000);
}

// The new start overwrites the pending device code and does not remove the saved token.
TEST_F(SignInTest, AStartReplacesAPendingSignInAndLeavesASavedTokenAlone) {
    put_pending(pending_sign_in(now + 1000, now));
    credentials->put("saved-token");
    authorize(now + 60'000, 5);
    ASSERT_TRUE(sign_in().ok());
    EXPECT_EQ(pending()->device_code, "dev-1");
    EXPECT_EQ(credentials->token(), "saved-token");
}

// A non-2xx status fails with the generic message even though the body would decode, and 302 is
// not followed; 201 counts as success.
TEST_F(SignInTest, StatusCodesOutside2xxFailWithoutReadingTheBody) {
    for (int code : {400, 401, 500, 302}) {
        answer_start(answer(code, authorization_body("dev-1", "ABCD", page(), now + 1000, 5)));
        EXPECT_EQ(failure_of(sign_in()), "Could not start Mobe Account sign-in") << code;
    }
    answer_start(answer(201, authorization_body("dev-2", "ABCD", page(), now + 1000, 5)));
    EXPECT_TRUE(sign_in().ok());
    EXPECT_EQ(pending()->device_code, "dev-2");
}

TEST_F(SignInTest, BodiesThatAreNotAnAuthorizationFailAsUndecodableAndStoreNothing) {
    const std::string valid_tail = R"("verificationUriComplete":"https://a.example/v","expiresAt":1,"intervalSeconds":5)";
    // Refused in turn: empty 2xx bodies, non-JSON, a null authorization, a duplicated key, a
    // fractional, string or negative interval, a null nextPollAt, trailing JSON or text, and three
    // bytes before the opening brace.
    const std::vector<std::pair<int, std::string>> bodies = {
        {201, ""},
        {204, ""},
        {200, "not json"},
        {200, R"({"authorization":null})"},
        {200, R"({"authorization":{"deviceCode":"d","userCode":"u","userCode":"u",)" + valid_tail + "}}"},
        {200, R"({"authorization":{"deviceCode":"d","userCode":"u","verificationUriComplete":"https://a.example/v","expiresAt":1,"intervalSeconds":5.0}})"},
        {200, R"({"authorization":{"deviceCode":"d","userCode":"u","verificationUriComplete":"https://a.example/v","expiresAt":1,"intervalSeconds":"5"}})"},
        {200, R"({"authorization":{"deviceCode":"d","userCode":"u","verificationUriComplete":"https://a.example/v","expiresAt":1,"intervalSeconds":-1}})"},
        {200, R"({"authorization":{"deviceCode":"d","userCode":"u","verificationUriComplete":"https://a.example/v","expiresAt":1,"intervalSeconds":5,"nextPollAt":null}})"},
        {200, R"({"authorization":{"deviceCode":"d","userCode":"u",)" + valid_tail + "}} {}"},
        {200, R"({"authorization":{"deviceCode":"d","userCode":"u",)" + valid_tail + "}} x"},
        {200, "\xEF\xBB\xBF" R"({"authorization":{"deviceCode":"d","userCode":"u",)" + valid_tail + "}}"},
    };
    for (const auto& [code, body] : bodies) {
        answer_start(answer(code, body));
        EXPECT_EQ(failure_of(sign_in()), "Account network request failed: error decoding response body") << body;
    }
    // A failed decode stores no pending sign-in and opens no page.
    EXPECT_FALSE(pending());
    EXPECT_TRUE(opened_pages().empty());

    // Trailing whitespace after the JSON is accepted, unlike any other trailing text.
    answer_start(answer(200, R"({"authorization":{"deviceCode":"d","userCode":"u",)" + valid_tail + "}} \r\n\t "));
    EXPECT_TRUE(sign_in().ok());
}

TEST_F(SignInTest, AClosedConnectionOrAServiceThatIsDownFailsWithTheAddress) {
    answer_start(hang_up());
    // A closed connection reports the full URL that was requested.
    EXPECT_EQ(failure_of(sign_in()), "Account network request failed: error sending request for url (" + url(kStart) + ")");

    int port = 0;
    {
        // Takes the port of a service that is destroyed at the end of the block, so the start is
        // sent to an address nothing is expected to answer.
        StandInAccountService gone;
        port = gone.port();
    }
    AccountLinks down = plain_links();
    down.service.base_url = "http://127.0.0.1:" + std::to_string(port);
    // Called directly because sign_in always builds its links from the fixture's running service.
    auto result = block_on(runtime.new_strand(), start_sign_in(std::make_shared<const AccountLinks>(down), slot));
    EXPECT_EQ(failure_of(result), "Account network request failed: error sending request for url (http://127.0.0.1:" +
                                      std::to_string(port) + "/api/device/authorization)");
}

// The browser error comes after a successful start, yet the earlier device code stays, so the new
// pending sign-in is stored only once the page opened.
TEST_F(SignInTest, ABrowserThatCannotOpenLeavesTheEarlierSignInPending) {
    put_pending(pending_sign_in(now + 60'000, now));
    authorize(now + 60'000, 5);
    browser_error = "no browser here";
    EXPECT_EQ(failure_of(sign_in()), "Could not open the sign-in page: no browser here");
    EXPECT_EQ(pending()->device_code, "device-1");
}

TEST_F(SignInTest, OnlyAWebPageGoesToTheBrowser) {
    put_pending(pending_sign_in(now + 60'000, now));
    // Refused in turn: non-web schemes, plain http on a non-loopback host, a relative path, an
    // empty address, https with no host, leading spaces, and a data address.
    const std::string refused[] = {
        "javascript:alert(1)",       "file:///etc/passwd", "http://account.example/verify",
        "ftp://127.0.0.1/verify",    "/verify?code=1",     "",
        "https:///verify",           "  https://account.example/v", "x-terminal-emulator://run",
        "data:text/html,<script>1</script>",
    };
    for (const std::string& address : refused) {
        // Building the body with nlohmann::json escapes each address correctly, whatever
        // characters it holds.
        nlohmann::json body = {{"authorization",
                                {{"deviceCode", "d"},
                                 {"userCode", "u"},
                                 {"verificationUriComplete", address},
                                 {"expiresAt", now + 60'000},
                                 {"intervalSeconds", 5}}}};
        answer_start(answer(200, body.dump()));
        EXPECT_EQ(failure_of(sign_in()),
                  "Could not open the sign-in page: Mobe Account sent an address that is not a secure web page")
            << address;
    }
    EXPECT_TRUE(opened_pages().empty());
    EXPECT_EQ(pending()->device_code, "device-1");
}

// https is accepted for any host, with the scheme matched without case; http only on a loopback IP
// literal and only when the service is flagged as the loopback test service, so the name localhost
// and a private address are refused.
TEST(SignInPage, HttpsAnywhereAndHttpOnlyOnLoopbackWhileTheStandInIsUsed) {
    AccountService real{std::string(kAccountServiceAddress), false};
    AccountService stand_in{"http://127.0.0.1:9", true};
    EXPECT_TRUE(is_openable_sign_in_page("https://account.mobelabs.com/device?code=AB-CD", real));
    EXPECT_TRUE(is_openable_sign_in_page("HTTPS://account.mobelabs.com/device", real));
    EXPECT_FALSE(is_openable_sign_in_page("http://127.0.0.1:9/verify", real));
    EXPECT_TRUE(is_openable_sign_in_page("http://127.0.0.1:9/verify", stand_in));
    EXPECT_TRUE(is_openable_sign_in_page("http://[::1]:9/verify", stand_in));
    EXPECT_FALSE(is_openable_sign_in_page("http://localhost:9/verify", stand_in));
    EXPECT_FALSE(is_openable_sign_in_page("http://10.0.0.1/verify", stand_in));
}

TEST(AccountServiceAddress, TheBuiltInAddressUnlessATestBuildGivesALoopbackOne) {
    auto built_in = account_service(std::nullopt);
    ASSERT_TRUE(built_in.ok());
    EXPECT_EQ(built_in->base_url, kAccountServiceAddress);
    EXPECT_TRUE(built_in->base_url.starts_with("https://"));
    EXPECT_FALSE(built_in->loopback_test_service);

    for (std::string accepted : {"http://127.0.0.1:8080", "https://127.0.0.1:1", "http://127.1.2.3", "http://[::1]:80"}) {
        auto service = account_service(accepted);
        ASSERT_TRUE(service.ok()) << accepted;
        EXPECT_EQ(service->base_url, accepted);
        EXPECT_TRUE(service->loopback_test_service);
    }
    for (std::string refused : {"https://account.mobelabs.com", "http://localhost:80", "http://10.0.0.1",
                                "http://127.0.0.1:80/", "http://127.0.0.1/api", "http://127.0.0.1?x=1",
                                "http://user@127.0.0.1", "ftp://127.0.0.1", "127.0.0.1:80", "http://128.0.0.1"}) {
        auto service = account_service(refused);
        ASSERT_FALSE(service.ok()) << refused;
        EXPECT_EQ(service.error().display(),
                  "The account service for tests must be an http or https address on a loopback IP address: " + refused);
    }
}

}  // namespace
}  // namespace tarvo::testing
