// The account commands against a service that misbehaves: one that never answers, bodies
// far too large, redirects out of the service's origin, a NUL byte in a body. None of them
// may freeze the account, fill the memory or change the saved state.
#include "account/support/account_fixture.hpp"

#include <chrono>
#include <fstream>
#include <sstream>

namespace tarvo::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kAuthorization = "/api/device/authorization";
constexpr std::string_view kPoll = "/api/device/token";
constexpr std::string_view kAccount = "/api/product/account";
constexpr std::string_view kRevoke = "/api/product/session/revoke-current";

ScriptedAnswer stall() {
    ScriptedAnswer a;
    a.stall = true;
    return a;
}

// `body` followed by `filler` spaces: still one JSON value followed by white space.
ScriptedAnswer huge(int status, std::string body, std::size_t filler) {
    ScriptedAnswer a = answer(status, std::move(body));
    a.filler_bytes = filler;
    return a;
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(std::string_view field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
            return std::stol(line.substr(field.size() + 1));
        }
    }
    return -1;
}

// Resets the process's peak resident size to its present size.
bool reset_peak_rss() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

class HostileServiceTest : public AccountTest {
protected:
    // A client whose limits a test can wait out: 6 s for an exchange, 1 s for a quick one.
    static constexpr auto kExchangeLimit = 6s;
    static constexpr auto kQuickLimit = 1s;
    // Room for a loaded machine on top of a limit.
    static constexpr auto kMargin = 20s;

    HostileServiceTest() {
        HttpClientOptions options;
        options.exchange_limit = kExchangeLimit;
        options.quick_exchange_limit = kQuickLimit;
        options.connect_limit = kExchangeLimit;
        limited_http = HttpClient::create(options).value();
    }

    std::shared_ptr<const AccountLinks> limited_links() {
        AccountLinks out = plain_links();
        out.http = limited_http;
        return std::make_shared<const AccountLinks>(out);
    }

    std::shared_ptr<HttpClient> limited_http;
};

// Each command's exchange with a service that reads the request and never answers ends at
// the client's limit with the network message, and changes nothing saved.
TEST_F(HostileServiceTest, AServiceThatNeverAnswersFailsEachCommandWithinItsLimit) {
    struct Case {
        std::string name;
        std::string method;
        std::string_view path;
        std::function<void()> arrange;
        std::function<Task<Result<AccountStatus>>()> command;
    };
    std::vector<Case> cases = {
        {"sign-in start", "POST", kAuthorization, [] {},
         [this] { return start_sign_in(limited_links(), slot); }},
        {"poll", "POST", kPoll, [this] { put_pending(pending_sign_in(now + 600'000, now)); },
         [this] { return account_status(limited_links(), slot); }},
        {"account read", "GET", kAccount, [this] { credentials->put("tok"); },
         [this] { return account_status(limited_links(), slot); }},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        service.script(c.method, std::string(c.path), {stall()});
        const auto started = Clock::now();
        auto result = spawn(c.command());
        ASSERT_EQ(result.wait_for(kExchangeLimit + kMargin), std::future_status::ready) << "the command is stuck";
        const auto took = Clock::now() - started;
        EXPECT_EQ(failure_of(result.get()),
                  "Account network request failed: error sending request for url (" + url(c.path) + ")");
        EXPECT_GE(took, kExchangeLimit - 100ms);
    }
    // Nothing saved was touched: the pending sign-in and the token are still there.
    EXPECT_TRUE(pending());
    EXPECT_EQ(credentials->token(), "tok");
    EXPECT_EQ(credentials->removals(), 0);
}

// A body whose head arrived and whose rest never comes is cut off at the limit too.
TEST_F(HostileServiceTest, ABodyThatStopsComingFailsWithinTheLimit) {
    ScriptedAnswer head_only = stall();
    head_only.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"status\":";
    service.script("POST", std::string(kPoll), {head_only});
    put_pending(pending_sign_in(now + 600'000, now));
    auto result = spawn(account_status(limited_links(), slot));
    ASSERT_EQ(result.wait_for(kExchangeLimit + kMargin), std::future_status::ready) << "the command is stuck";
    const std::string failure = failure_of(result.get());
    EXPECT_TRUE(failure.starts_with("Account network request failed: error reading the response body: ")) << failure;
    EXPECT_TRUE(pending());
}

// Sign-out removes the token at once and answers in bounded time, even while a status call
// holds the pending sign-in's lock across an exchange that the service never answers; the
// revoke, which never gets an answer either, waits only for the short limit.
TEST_F(HostileServiceTest, SignOutRemovesTheTokenWhileAStatusCallIsStuck) {
    credentials->put("tok");
    service.script("GET", std::string(kAccount), {stall()});
    service.script("POST", std::string(kRevoke), {stall()});

    auto status = spawn(account_status(limited_links(), slot));
    ASSERT_TRUE(service.wait_for_requests(1));
    const auto started = Clock::now();
    auto out = spawn(sign_out(limited_links(), slot));

    // The token is gone while the status call is still waiting for its answer.
    while (credentials->token() && Clock::now() - started < kExchangeLimit + kMargin) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(credentials->token()) << "the sign-out did not remove the token";
    EXPECT_EQ(status.wait_for(0s), std::future_status::timeout) << "the status call was not stuck";
    EXPECT_EQ(service.requests(kRevoke).size(), 1u);

    ASSERT_EQ(out.wait_for(kExchangeLimit + kMargin), std::future_status::ready) << "the sign-out is stuck";
    EXPECT_EQ(out.get().value(), signed_out_status());
    ASSERT_EQ(status.wait_for(kMargin), std::future_status::ready);
    EXPECT_FALSE(status.get().ok());
    EXPECT_FALSE(credentials->token());
}

// Bodies of a few hundred megabytes: one the command reads ends in a clear error once it
// passes the cap, one it never reads is not kept at all. Either way the process's memory
// stays near its size before.
TEST_F(HostileServiceTest, HugeBodiesEndWithoutFillingTheMemory) {
    constexpr std::size_t kHuge = 300u * 1024 * 1024;
    constexpr long kAllowedGrowthKib = 64 * 1024;
    struct Case {
        std::string name;
        std::string method;
        std::string_view path;
        ScriptedAnswer answer;
        std::function<void()> arrange;
        std::function<Result<AccountStatus>()> command;
        std::string expected;  // the answer's state, or the failure's text
    };
    const std::string too_large =
        "Account network request failed: error reading the response body: it is larger than 1048576 bytes";
    std::vector<Case> cases = {
        {"poll read whatever its status", "POST", kPoll, huge(200, R"({"status":"authorization_pending"})", kHuge),
         [this] { put_pending(pending_sign_in(now + 600'000, now)); }, [this] { return status_now(); }, too_large},
        {"account read answered 200", "GET", kAccount, huge(200, account_body(), kHuge),
         [this] { credentials->put("tok"); }, [this] { return status_now(); }, too_large},
        {"account read answered 401, body unread", "GET", kAccount, huge(401, "{}", kHuge),
         [this] { credentials->put("tok"); }, [this] { return status_now(); }, "signed_out"},
        {"account read answered 503, body unread", "GET", kAccount, huge(503, "{}", kHuge),
         [this] { credentials->put("tok"); }, [this] { return status_now(); }, "Mobe Account is temporarily unavailable"},
        {"sign-in start refused, body unread", "POST", kAuthorization, huge(400, "{}", kHuge), [] {},
         [this] { return sign_in(); }, "Could not start Mobe Account sign-in"},
        {"revoke, never read", "POST", kRevoke, huge(200, "{}", kHuge), [this] { credentials->put("tok"); },
         [this] { return sign_out_now(); }, "signed_out"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        service.script(c.method, std::string(c.path), {c.answer});
        ASSERT_TRUE(reset_peak_rss());
        const long before = status_kib("VmRSS");
        auto result = c.command();
        const long peak = status_kib("VmHWM");
        EXPECT_EQ(result.ok() ? result->state : failure_of(result), c.expected);
        EXPECT_LT(peak - before, kAllowedGrowthKib)
            << "resident size " << before << " KiB before, peak " << peak << " KiB during the command";
    }
}

// A redirect out of the service's origin is an error that changes nothing: a 307 would send
// the poll's device code to the other host, a 302 would turn the poll into a GET whose
// answer counts, and a 401 from the other host would delete the saved token.
TEST_F(HostileServiceTest, RedirectsOutOfTheServiceOriginAreRefused) {
    StandInAccountService other;
    for (std::string method : {"GET", "POST"}) {
        other.script(method, std::string(kPoll), {answer(200, R"({"status":"authorized","session":{"token":"planted"}})")});
        other.script(method, std::string(kAccount), {answer(401)});
    }
    for (int code : {307, 302, 308, 301, 303}) {
        SCOPED_TRACE(code);
        ScriptedAnswer away = answer(code);
        away.headers = {{"Location", other.base_url() + std::string(kPoll)}};
        service.script("POST", std::string(kPoll), {away});
        put_pending(pending_sign_in(now + 600'000, now));
        credentials->put(std::nullopt);
        EXPECT_EQ(failure_of(status_now()),
                  "Account network request failed: error following redirect for url (" + url(kPoll) + ")");
        EXPECT_TRUE(pending());
        EXPECT_FALSE(credentials->token());

        away.headers = {{"Location", other.base_url() + std::string(kAccount)}};
        service.script("GET", std::string(kAccount), {away});
        credentials->put("tok");
        EXPECT_EQ(failure_of(status_now()),
                  "Account network request failed: error following redirect for url (" + url(kAccount) + ")");
        EXPECT_EQ(credentials->token(), "tok");
        now += 10'000;
    }
    // Another port of the same host is another origin too; nothing ever reached it.
    EXPECT_TRUE(other.requests().empty());
    EXPECT_EQ(credentials->removals(), 0);

    // Within the origin a redirect is still followed.
    credentials->put(std::nullopt);
    ScriptedAnswer here = answer(307);
    here.headers = {{"Location", "/api/device/token-moved"}};
    service.script("POST", std::string(kPoll), {here});
    service.script("POST", "/api/device/token-moved", {answer(200, R"({"status":"denied"})")});
    auto denied = status_now();
    ASSERT_TRUE(denied.ok()) << failure_of(denied);
    EXPECT_EQ(denied->state, "denied");
    EXPECT_EQ(service.requests("/api/device/token-moved").at(0).body, R"({"deviceCode":"device-1"})");
}

// JSON allows only white space after the value: a NUL byte is not the end of the body.
TEST_F(HostileServiceTest, ABodyWithANulByteIsRefused) {
    using namespace std::string_literals;
    for (std::string body : {R"({"status":"authorized","session":{"token":"t"}})"s + "\0garbage"s,
                             R"({"status":"authorized","session":{"token":"t"}})"s + "\0"s,
                             R"({"status":"authorized","session":{"token":"t"}})"s + " \0 "s}) {
        service.script("POST", std::string(kPoll), {answer(200, body)});
        put_pending(pending_sign_in(now + 600'000, now));
        EXPECT_EQ(failure_of(status_now()), "Account network request failed: error decoding response body");
        EXPECT_FALSE(credentials->token());
        EXPECT_TRUE(pending());
        now += 10'000;
    }
}

}  // namespace
}  // namespace tarvo::testing
