// What crosses the wire: the exact shape of the four requests, and how answers are read.
#include "account/support/account_fixture.hpp"

#include <algorithm>
#include <set>

namespace tarvo::testing {
namespace {

// A set ignores header order and case of repetition, and comparing the whole set also proves no
// extra header was sent.
std::set<std::string> names_of(const LoggedRequest& request) {
    auto names = request.header_names();
    return {names.begin(), names.end()};
}

class ServiceProtocolTest : public AccountTest {};

TEST_F(ServiceProtocolTest, EachRequestHasItsExactMethodPathBodyAndHeaders) {
    // The device code holds a quote and a newline so the poll body below shows how it is escaped
    // in JSON.
    service.script("POST", "/api/device/authorization",
                   {answer(200, authorization_body("dev \"1\"\n", "U", service.base_url() + "/v", now + 60'000, 1))});
    service.script("POST", "/api/device/token", {answer(200, R"({"status":"authorized","session":{"token":"tk"}})")});
    service.script("GET", "/api/product/account", {answer(200, account_body())});
    service.script("POST", "/api/product/session/revoke-current", {answer(200)});

    // With an interval of 1, the first poll falls due at now + 1000, so advancing the clock by
    // exactly that makes status_now send the poll, which answers authorized and is followed by the
    // account fetch.
    ASSERT_TRUE(sign_in().ok());
    now += 1000;
    ASSERT_TRUE(status_now().ok());
    ASSERT_TRUE(sign_out_now().ok());

    auto sent = service.requests();
    // Exactly four requests, in the order start, poll, account, revoke: the start itself sends no
    // poll.
    ASSERT_EQ(sent.size(), 4u);
    const LoggedRequest& start = sent[0];
    EXPECT_EQ(start.method, "POST");
    EXPECT_EQ(start.target, "/api/device/authorization");
    EXPECT_EQ(start.body, R"({"deviceLabel":"Tarvo on Linux","product":"tarvo"})");
    EXPECT_EQ(start.header("content-type"), "application/json");
    EXPECT_EQ(start.header("accept"), "*/*");
    // The device-flow requests carry no authorization header; only a JSON body with its length.
    EXPECT_EQ(names_of(start), (std::set<std::string>{"host", "accept", "content-type", "content-length"}));

    const LoggedRequest& poll = sent[1];
    EXPECT_EQ(poll.method, "POST");
    EXPECT_EQ(poll.target, "/api/device/token");
    // The code is echoed exactly as received, with the quote escaped as \" and the newline as \n.
    EXPECT_EQ(poll.body, R"({"deviceCode":"dev \"1\"\n"})");
    EXPECT_EQ(poll.header("content-type"), "application/json");
    EXPECT_EQ(names_of(poll), (std::set<std::string>{"host", "accept", "content-type", "content-length"}));

    const LoggedRequest& account = sent[2];
    EXPECT_EQ(account.method, "GET");
    EXPECT_EQ(account.target, "/api/product/account");
    EXPECT_EQ(account.body, "");
    EXPECT_EQ(account.header("authorization"), "Bearer tk");
    // A GET without a body sends neither content-type nor content-length.
    EXPECT_EQ(names_of(account), (std::set<std::string>{"host", "accept", "authorization"}));

    const LoggedRequest& revoke = sent[3];
    EXPECT_EQ(revoke.method, "POST");
    EXPECT_EQ(revoke.target, "/api/product/session/revoke-current");
    EXPECT_EQ(revoke.header("authorization"), "Bearer tk");
    // The bodiless revoke POST still sends content-length (zero, as the sign-out tests check) but
    // no content-type.
    EXPECT_EQ(names_of(revoke), (std::set<std::string>{"host", "accept", "authorization", "content-length"}));
}

// A 200 answer with no body_error, so only the JSON decoding is under test.
HttpResponse response_with(std::string body) {
    HttpResponse response;
    response.status = 200;
    response.body = std::move(body);
    return response;
}

// A missing session and an explicit null session both read as no session, and unknown keys such as
// "x" are ignored.
TEST(ResponseReading, PollResponsesWithAndWithoutASession) {
    auto bare = read_json_response<PollResponse>(response_with(R"({"status":"pending"})"));
    ASSERT_TRUE(bare.ok());
    EXPECT_FALSE(bare->session);
    auto null_session = read_json_response<PollResponse>(response_with(R"({"session":null,"status":"authorized"})"));
    ASSERT_TRUE(null_session.ok());
    EXPECT_FALSE(null_session->session);
    auto with = read_json_response<PollResponse>(response_with(R"({"status":"authorized","session":{"token":"t","x":1}})"));
    ASSERT_TRUE(with.ok());
    EXPECT_EQ(with->session->token, "t");

    // Refused in turn: no status, null status, a duplicated key even with the same value, a null
    // token, and a session that is a string instead of an object.
    for (std::string refused : {R"({"session":{"token":"t"}})", R"({"status":null})", R"({"status":"a","status":"a"})",
                                R"({"status":"a","session":{"token":null}})", R"({"status":"a","session":"t"})"}) {
        auto read = read_json_response<PollResponse>(response_with(refused));
        ASSERT_FALSE(read.ok()) << refused;
        EXPECT_EQ(read.error().display(), "Account network request failed: error decoding response body");
    }
}

// When the body broke off, the client's own description is reported instead of a decoding error
// for the partial JSON.
TEST(ResponseReading, ABodyThatBrokeOffIsReportedWithTheClientsDescription) {
    HttpResponse response = response_with(R"({"status":"pen)");
    response.body_error = "error reading the response body: Transferred a partial file";
    auto read = read_json_response<PollResponse>(response);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().display(),
              "Account network request failed: error reading the response body: Transferred a partial file");
}

}  // namespace
}  // namespace tarvo::testing
