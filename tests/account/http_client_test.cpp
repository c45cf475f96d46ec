// The HTTPS client on its own: certificates are checked, redirects stay within the request's
// origin, the proxy variables are honoured, and a waiting request blocks no worker thread.
#include "account/support/account_fixture.hpp"
#include "support/local_ca.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>


namespace tarvo::testing {
namespace {

class HttpClientTest : public AccountTest {
protected:
    // Runs the client's coroutine on a new strand of the fixture's runtime and blocks the test
    // thread until it yields its result.
    Result<HttpResponse> send(HttpClient& client, HttpRequest request) {
        return block_on(runtime.new_strand(), client.send(std::move(request)));
    }
    // Always goes through the fixture's own client `http`, with an empty body.
    Result<HttpResponse> get(const std::string& address, std::vector<std::string> headers = {}) {
        return send(*http, HttpRequest{"GET", address, std::move(headers), ""});
    }
};

TEST_F(HttpClientTest, CertificatesAreCheckedForTheirIssuerAndTheirHost) {
    LocalCa ca;
    StandInAccountService secure(ca.issue("loopback", "IP:127.0.0.1"));
    secure.script("POST", "/api/device/authorization",
                  {answer(200, authorization_body("d", "u", "https://a.example/v", now + 60'000, 5))});

    // Signed by a CA that the system does not know: refused, with the network message.
    AccountLinks untrusted = plain_links();
    // The links point at the HTTPS service but keep the fixture's client, which is not given the
    // local CA.
    untrusted.service = AccountService{secure.base_url(), true};
    auto refused = block_on(runtime.new_strand(), start_sign_in(std::make_shared<const AccountLinks>(untrusted), slot));
    EXPECT_EQ(failure_of(refused), "Account network request failed: error sending request for url (" +
                                       secure.base_url() + "/api/device/authorization)");
    // The handshake fails before any HTTP request is sent, so the service records a failed
    // handshake and no request at all.
    EXPECT_TRUE(secure.wait_for_failed_handshakes(1));
    EXPECT_TRUE(secure.requests().empty());

    // The same service with its CA trusted works.
    auto trusting = HttpClient::create(HttpClientOptions{ca.certificate()});
    ASSERT_TRUE(trusting.ok());
    AccountLinks trusted = untrusted;
    trusted.http = trusting.value();
    auto started = block_on(runtime.new_strand(), start_sign_in(std::make_shared<const AccountLinks>(trusted), slot));
    ASSERT_TRUE(started.ok()) << failure_of(started);
    EXPECT_EQ(secure.requests().size(), 1u);

    // A trusted certificate issued for another host is refused too.
    StandInAccountService elsewhere(ca.issue("elsewhere", "DNS:elsewhere.test"));
    auto wrong_host = send(*trusting.value(), HttpRequest{"GET", elsewhere.base_url() + "/x", {}, ""});
    ASSERT_FALSE(wrong_host.ok());
    // This is the client's own error, so it lacks the account command's "Account network request
    // failed" prefix.
    EXPECT_EQ(wrong_host.error().display(), "error sending request for url (" + elsewhere.base_url() + "/x)");
    EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(HttpClientTest, ARedirectToAnotherOriginIsNotFollowed) {
    StandInAccountService other;
    other.script("GET", "/moved", {answer(200, "elsewhere")});
    // A 302 to another port on the same host; the port alone makes it a different origin.
    ScriptedAnswer moved = answer(302);
    moved.headers = {{"Location", other.base_url() + "/moved"}};
    service.script("GET", "/api/product/account", {moved});
    service.script("GET", "/same", {answer(200, "here")});
    // A 307 with a relative Location stays within the request's origin and must be followed.
    ScriptedAnswer same_host = answer(307);
    same_host.headers = {{"Location", "/same"}};
    service.script("GET", "/stay", {same_host});

    // The bearer token would reach the other service if the redirect were followed; its empty
    // request list shows that it did not.
    auto refused = get(url("/api/product/account"), {"Authorization: Bearer secret-token"});
    // If the redirect is unexpectedly followed, the message shows what came back.
    ASSERT_FALSE(refused.ok()) << refused->status << " " << refused->body;
    EXPECT_EQ(refused.error().display(), "error following redirect for url (" + url("/api/product/account") + ")");
    EXPECT_TRUE(other.requests().empty());

    auto stayed = get(url("/stay"), {"Authorization: Bearer secret-token"});
    ASSERT_TRUE(stayed.ok());
    // Within the origin the Authorization header is carried over to the redirected request.
    EXPECT_EQ(service.requests("/same").at(0).header("authorization"), "Bearer secret-token");
}

TEST_F(HttpClientTest, RedirectsThatCannotBeFollowedFailAsSuch) {
    // An ftp target cannot be followed, and /loop redirects to itself without end; both must fail
    // rather than answer with the 3xx.
    ScriptedAnswer to_ftp = answer(301);
    to_ftp.headers = {{"Location", "ftp://127.0.0.1/x"}};
    service.script("GET", "/ftp", {to_ftp});
    ScriptedAnswer loop = answer(302);
    loop.headers = {{"Location", "/loop"}};
    service.script("GET", "/loop", {loop});

    for (std::string path : {"/ftp", "/loop"}) {
        auto result = get(url(path));
        ASSERT_FALSE(result.ok()) << path << " answered " << result->status << " " << result->body;
        EXPECT_EQ(result.error().display(), "error following redirect for url (" + url(path) + ")");
    }
}

TEST_F(HttpClientTest, AnHttpsRequestIsNeverRedirectedToPlainHttp) {
    LocalCa ca;
    StandInAccountService secure(ca.issue("loopback", "IP:127.0.0.1"));
    ScriptedAnswer down = answer(302);
    // The plain-HTTP fixture service is a different scheme and port than the HTTPS one, so
    // following this redirect would expose the token unencrypted.
    down.headers = {{"Location", service.base_url() + "/plain"}};
    secure.script("GET", "/api/product/account", {down});
    auto trusting = HttpClient::create(HttpClientOptions{ca.certificate()});
    ASSERT_TRUE(trusting.ok());
    auto result = send(*trusting.value(), HttpRequest{"GET", secure.base_url() + "/api/product/account",
                                                      {"Authorization: Bearer secret-token"}, ""});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().display(), "error following redirect for url (" + secure.base_url() + "/api/product/account)");
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(HttpClientTest, TheProxyVariablesAreHonoured) {
    StandInAccountService proxy;
    proxy.script("POST", "/api/device/authorization",
                 {answer(200, authorization_body("d", "u", "https://a.example/v", now + 60'000, 5))});
    ::setenv("http_proxy", proxy.base_url().c_str(), 1);
    auto started = sign_in();
    ::unsetenv("http_proxy");
    ASSERT_TRUE(started.ok()) << failure_of(started);
    ASSERT_EQ(proxy.requests().size(), 1u);
    // Through a plain-HTTP proxy the request target is the full URL, not just the path.
    EXPECT_EQ(proxy.requests()[0].target, url("/api/device/authorization"));
    EXPECT_TRUE(service.requests().empty());

    ::setenv("http_proxy", proxy.base_url().c_str(), 1);
    ::setenv("no_proxy", "127.0.0.1", 1);
    service.script("POST", "/api/device/authorization",
                   {answer(200, authorization_body("d", "u", "https://a.example/v", now + 60'000, 5))});
    EXPECT_TRUE(sign_in().ok());
    clear_proxy_environment();
    EXPECT_EQ(service.requests().size(), 1u);
    EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST_F(HttpClientTest, ABodyThatBreaksOffAfterTheHeadIsReportedWithTheResponse) {
    ScriptedAnswer broken;
    // Content-Length promises 100 bytes, but only the first few follow before the connection
    // closes.
    broken.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{\"status\":";
    service.script("POST", "/api/device/token", {broken});
    auto result = send(*http, HttpRequest{"POST", url("/api/device/token"), {"Content-Type: application/json"}, "{}"});
    // The head arrived, so the client still succeeds with the status and records the broken body
    // in body_error; the account commands turn that into a failure.
    ASSERT_TRUE(result.ok()) << result.error().display();
    EXPECT_EQ(result->status, 200);
    ASSERT_TRUE(result->body_error);
    EXPECT_TRUE(result->body_error->starts_with("error reading the response body: ")) << *result->body_error;
}

TEST_F(HttpClientTest, AWaitingRequestLeavesItsWorkerThreadFree) {
    // With a single worker thread, the timer can fire during the request only if the waiting
    // request does not occupy the thread.
    Runtime single(1);
    ScriptedAnswer slow = answer(200, "late");
    // The 500 ms answer delay is ten times the timer's 50 ms, leaving a wide gap for the timer to
    // fire first.
    slow.delay = std::chrono::milliseconds(500);
    service.script("GET", "/slow", {slow});

    std::atomic<bool> request_done{false};
    std::atomic<bool> timer_first{false};
    auto request = [&]() -> Task<void> {
        HttpRequest slow_request{"GET", url("/slow"), {}, ""};
        Result<HttpResponse> r = co_await http->send(std::move(slow_request));
        (void)r;
        request_done = true;
    };
    auto timer = [&]() -> Task<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
        co_await t.async_wait(asio::use_awaitable);
        // True only when the timer fired while the request was still waiting for its answer.
        timer_first = !request_done;
    };
    auto a = asio::co_spawn(single.executor(), request(), asio::use_future);
    // The timer is spawned only after the service has the request, so the request is already in
    // flight when the timer starts.
    ASSERT_TRUE(service.wait_for_requests(1));
    auto b = asio::co_spawn(single.executor(), timer(), asio::use_future);
    b.get();
    a.get();
    EXPECT_TRUE(timer_first);
    EXPECT_TRUE(request_done);
    // Stops the local runtime before its lambdas' captured locals go out of scope.
    single.shutdown();
}

}  // namespace
}  // namespace tarvo::testing
