// The account commands end to end: the headless driver, inside its own D-Bus session with
// an unlocked gnome-keyring, against the stand-in account service.
#include "e2e/support/headless_driver.hpp"
#include "support/account_service.hpp"
#include "support/local_ca.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace tarvo {
namespace {

using testing::Answer;
using testing::HeadlessDriver;
using testing::ScriptedAnswer;
using testing::StandInAccountService;

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

ScriptedAnswer answer(int status, std::string body = {}) {
    ScriptedAnswer a;
    a.status = status;
    a.body = std::move(body);
    return a;
}

// The driver in a keyring session of its own, pointed at `service_url`.
testing::DriverOptions account_driver(const std::string& service_url, std::string browser = "record") {
    testing::DriverOptions options;
    options.binary = TARVO_KEYRING_SESSION;
    options.args = {testing::default_driver_binary(), "--account-service", service_url, "--browser", browser};
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        options.env[name] = std::nullopt;
    }
    // Every log event on, so that a secret written to any of them would show.
    options.env["SPDLOG_LEVEL"] = "trace";
    return options;
}

// Whether `secret` appears in anything the driver wrote: its log or a line for the front end.
bool leaked(const HeadlessDriver& driver, const std::string& secret) {
    if (driver.stderr_text().find(secret) != std::string::npos) return true;
    for (const auto& line : driver.lines()) {
        if (line.dump().find(secret) != std::string::npos) return true;
    }
    return false;
}

std::string state_of(const Answer& answer) {
    if (!answer.ok) return "error: " + answer.error;
    return answer.value.value("state", "(no state)");
}

TEST(AccountEndToEnd, SignInPollSignedInRejectedTokenAndSignOut) {
    StandInAccountService service;
    const std::string page = service.base_url() + "/device?code=QWER-TYUI";
    service.script("POST", "/api/device/authorization",
                   {answer(200, testing::authorization_body("dev-e2e", "QWER-TYUI", page, now_ms() + 600'000, 1))});
    service.script("POST", "/api/device/token",
                   {answer(200, R"({"status":"authorization_pending"})"),
                    answer(200, R"({"status":"authorized","session":{"token":"e2e-token"}})")});
    service.script("GET", "/api/product/account", {answer(200, testing::account_body("Grace", "grace@example.com"))});
    service.script("POST", "/api/product/session/revoke-current", {answer(204)});

    HeadlessDriver driver(account_driver(service.base_url()));
    EXPECT_EQ(state_of(driver.call("account_status")), "signed_out");

    Answer started = driver.call("account_start_sign_in");
    ASSERT_TRUE(started.ok) << started.error;
    EXPECT_EQ(started.raw.substr(started.raw.find("\"value\":")),
              "\"value\":{\"state\":\"pending\",\"account\":null,\"userCode\":\"QWER-TYUI\",\"expiresAt\":" +
                  started.value["expiresAt"].dump() + ",\"intervalSeconds\":1}}");
    auto opened = driver.events("test-browser-opened");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0]["payload"]["url"], page);

    // Before the interval: no poll.
    EXPECT_EQ(state_of(driver.call("account_status")), "pending");
    EXPECT_TRUE(service.requests("/api/device/token").empty());

    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(state_of(driver.call("account_status")), "pending");
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    Answer signed_in = driver.call("account_status");
    ASSERT_EQ(state_of(signed_in), "signed_in");
    EXPECT_EQ(signed_in.value["account"]["name"], "Grace");
    EXPECT_EQ(service.requests("/api/device/token").size(), 2u);

    // The token now lives in the keyring: the next call reads the account with it, no poll.
    EXPECT_EQ(state_of(driver.call("account_status")), "signed_in");
    auto reads = service.requests("/api/product/account");
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[1].header("authorization"), "Bearer e2e-token");
    EXPECT_EQ(service.requests("/api/device/token").size(), 2u);

    // 500 keeps the token, 401 removes it.
    service.script("GET", "/api/product/account", {answer(500), answer(401)});
    Answer unavailable = driver.call("account_status");
    EXPECT_EQ(unavailable.error, "Mobe Account is temporarily unavailable");
    EXPECT_EQ(state_of(driver.call("account_status")), "signed_out");
    const std::size_t requests = service.requests().size();
    EXPECT_EQ(state_of(driver.call("account_status")), "signed_out");
    EXPECT_EQ(service.requests().size(), requests);

    // Nothing left to revoke.
    EXPECT_EQ(state_of(driver.call("account_sign_out")), "signed_out");
    EXPECT_TRUE(service.requests("/api/product/session/revoke-current").empty());
    EXPECT_EQ(driver.finish(), 0);
    // Neither the session token nor the device code reaches a log or the front end.
    EXPECT_FALSE(leaked(driver, "e2e-token"));
    EXPECT_FALSE(leaked(driver, "dev-e2e"));
}

TEST(AccountEndToEnd, SignOutWithTheServiceUpAndDown) {
    auto service = std::make_unique<StandInAccountService>();
    const std::string base = service->base_url();
    auto sign_in_script = [&](StandInAccountService& s) {
        s.script("POST", "/api/device/authorization",
                 {answer(200, testing::authorization_body("d", "U", base + "/v", now_ms() + 600'000, 1))});
        s.script("POST", "/api/device/token", {answer(200, R"({"status":"authorized","session":{"token":"t-1"}})")});
        s.script("GET", "/api/product/account", {answer(200, testing::account_body())});
        s.script("POST", "/api/product/session/revoke-current", {answer(200)});
    };
    sign_in_script(*service);
    HeadlessDriver driver(account_driver(base));
    auto sign_in = [&] {
        ASSERT_TRUE(driver.call("account_start_sign_in").ok);
        std::this_thread::sleep_for(std::chrono::milliseconds(1050));
        ASSERT_EQ(state_of(driver.call("account_status")), "signed_in");
    };

    sign_in();
    EXPECT_EQ(state_of(driver.call("account_sign_out")), "signed_out");
    auto revoked = service->requests("/api/product/session/revoke-current");
    ASSERT_EQ(revoked.size(), 1u);
    EXPECT_EQ(revoked[0].header("authorization"), "Bearer t-1");
    EXPECT_FALSE(revoked[0].header("content-type"));
    EXPECT_EQ(state_of(driver.call("account_status")), "signed_out");

    // Signed in again, then the service goes away: the sign-out still succeeds locally.
    sign_in();
    service.reset();
    EXPECT_EQ(state_of(driver.call("account_sign_out")), "signed_out");
    EXPECT_EQ(state_of(driver.call("account_status")), "signed_out");
    EXPECT_EQ(driver.finish(), 0);
}

TEST(AccountEndToEnd, FailuresOfTheBrowserTheCertificateAndTheTestAddress) {
    StandInAccountService service;
    service.script("POST", "/api/device/authorization",
                   {answer(200, testing::authorization_body("d", "U", "https://account.example/v", now_ms() + 60'000, 5))});
    {
        HeadlessDriver driver(account_driver(service.base_url(), "fail"));
        EXPECT_EQ(driver.call("account_start_sign_in").error, "Could not open the sign-in page: no browser in this test");
        EXPECT_EQ(state_of(driver.call("account_status")), "signed_out");
        EXPECT_EQ(driver.finish(), 0);
    }
    {
        // A TLS service whose certificate comes from a CA the system does not trust: the
        // network message, and nothing sent.
        testing::LocalCa ca;
        StandInAccountService secure(ca.issue("loopback", "IP:127.0.0.1"));
        HeadlessDriver driver(account_driver(secure.base_url(), "record"));
        EXPECT_EQ(driver.call("account_start_sign_in").error,
                  "Account network request failed: error sending request for url (" + secure.base_url() +
                      "/api/device/authorization)");
        EXPECT_TRUE(secure.requests().empty());
        EXPECT_TRUE(secure.wait_for_failed_handshakes(1));
        EXPECT_EQ(driver.finish(), 0);
    }
    {
        // The test setting takes only a loopback address.
        HeadlessDriver driver(account_driver("https://account.mobelabs.com", "record"));
        EXPECT_EQ(driver.finish(), 1);
        EXPECT_NE(driver.stderr_text().find("The account service for tests must be an http or https address on a "
                                            "loopback IP address: https://account.mobelabs.com"),
                  std::string::npos)
            << driver.stderr_text();
    }
}

}  // namespace
}  // namespace tarvo
