// The account records: read strictly from the service's JSON, written whole for the front end.
#include "account/account_records.hpp"
#include "account/service_protocol.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarvo {
namespace {

// Reads through the same strict JSON reader the service answers use.
Result<AccountIdentity> read_account(std::string_view text) { return json::read_json_text<AccountIdentity>(text); }

// An account with every optional record present, used to check a full round trip.
constexpr std::string_view kFullAccount = R"({
  "name": "Ada", "email": "ada@example.com", "providers": ["password", "github"],
  "preferences": {"timezone": "Europe/Tallinn", "productUpdates": true, "securityAlerts": false},
  "usage": {
    "plan": {"id": "pro", "label": "Pro"},
    "productAccess": {"schemaVersion": 2, "planId": "pro", "products": [
      {"product": "tarvo", "tier": "full", "label": "Tarvo", "benefit": "Everything"}]}
  }
})";

// Writing emits every key in a fixed order, with null for each value that is absent.
TEST(AccountStatusWriting, EveryKeyIsWrittenInOrderWithNullForAbsentValues) {
    EXPECT_EQ(to_json(signed_out_status()),
              R"({"state":"signed_out","account":null,"userCode":null,"expiresAt":null,"intervalSeconds":null})");
    EXPECT_EQ(to_json(status_with_state("denied")),
              R"({"state":"denied","account":null,"userCode":null,"expiresAt":null,"intervalSeconds":null})");
}

// An interval of zero is shown as one second, while a negative expiry passes through unchanged.
// The last check shows that pending_status leaves its input record as it was.
TEST(AccountStatusWriting, PendingShowsTheIntervalAsAtLeastOneSecond) {
    PendingSignIn pending;
    pending.user_code = "ABCD-EFGH";
    pending.expires_at = -5;
    pending.interval_seconds = 0;
    EXPECT_EQ(to_json(pending_status(pending)),
              R"({"state":"pending","account":null,"userCode":"ABCD-EFGH","expiresAt":-5,"intervalSeconds":1})");
    pending.interval_seconds = 7;
    EXPECT_EQ(pending_status(pending).interval_seconds, 7u);
    EXPECT_EQ(pending.interval_seconds, 7u);
}

// Reading and writing again reproduces the full account in the fixed key order.
TEST(AccountIdentityReading, AFullAccountIsWrittenBackInTheFixedForm) {
    auto account = read_account(kFullAccount);
    ASSERT_TRUE(account.ok()) << account.error().display();
    AccountStatus status = status_with_state("signed_in");
    status.account = account.value();
    EXPECT_EQ(to_json(status),
              R"({"state":"signed_in","account":{"name":"Ada","email":"ada@example.com","providers":["password","github"],)"
              R"("preferences":{"timezone":"Europe/Tallinn","productUpdates":true,"securityAlerts":false},)"
              R"("usage":{"plan":{"id":"pro","label":"Pro"},"productAccess":{"schemaVersion":2,"planId":"pro","products":)"
              R"([{"product":"tarvo","tier":"full","label":"Tarvo","benefit":"Everything"}]}}},)"
              R"("userCode":null,"expiresAt":null,"intervalSeconds":null})");
}

// A missing optional record and a null one both read as absent and are written as null. An empty
// usage object gives usage whose two records are both null.
TEST(AccountIdentityReading, OptionalRecordsMayBeMissingOrNullAndAreWrittenAsNull) {
    auto bare = read_account(R"({"name":"A","email":"a@b","providers":[]})");
    ASSERT_TRUE(bare.ok()) << bare.error().display();
    EXPECT_EQ(to_json(bare.value()), R"({"name":"A","email":"a@b","providers":[],"preferences":null,"usage":null})");

    auto empty_usage = read_account(R"({"name":"A","email":"a@b","providers":[],"preferences":null,"usage":{}})");
    ASSERT_TRUE(empty_usage.ok()) << empty_usage.error().display();
    EXPECT_EQ(to_json(empty_usage.value()),
              R"({"name":"A","email":"a@b","providers":[],"preferences":null,"usage":{"plan":null,"productAccess":null}})");
}

// Unknown keys at the top, in preferences, in usage, in plan and in each product are dropped
// without refusing the account.
TEST(AccountIdentityReading, UnknownKeysAreSkippedAtEveryDepth) {
    auto account = read_account(R"({"id": 7, "name":"A","email":"a@b","providers":[],
        "preferences": {"timezone":"UTC","productUpdates":false,"securityAlerts":true,"theme":{"dark":[1,2]}},
        "usage": {"plan": {"id":"p","label":"P","price":null}, "extra": "x",
                  "productAccess": {"schemaVersion":0,"planId":"p","products":[
                      {"product":"a","tier":"t","label":"l","benefit":"b","since":"2020"}]}}})");
    ASSERT_TRUE(account.ok()) << account.error().display();
    EXPECT_EQ(to_json(account.value()),
              R"({"name":"A","email":"a@b","providers":[],"preferences":{"timezone":"UTC","productUpdates":false,)"
              R"("securityAlerts":true},"usage":{"plan":{"id":"p","label":"P"},"productAccess":{"schemaVersion":0,)"
              R"("planId":"p","products":[{"product":"a","tier":"t","label":"l","benefit":"b"}]}}})");
}

// The array form is read by position in field order. The largest unsigned 32-bit value is accepted
// as schemaVersion.
TEST(AccountIdentityReading, ArrayFormsAreReadInFieldOrder) {
    auto account = read_account(R"(["A","a@b",["x"],["UTC",true,false],[["p","P"],[4294967295,"p",[["a","t","l","b"]]]]])");
    ASSERT_TRUE(account.ok()) << account.error().display();
    ASSERT_TRUE(account->usage && account->usage->plan && account->usage->product_access);
    EXPECT_EQ(account->usage->plan->id, "p");
    EXPECT_EQ(account->usage->plan->label, "P");
    EXPECT_EQ(account->usage->product_access->schema_version, 4294967295u);
    EXPECT_EQ(account->usage->product_access->products.at(0).benefit, "b");
    EXPECT_TRUE(account->preferences->product_updates);
}

// Each text breaks one rule: a null or missing required field, a duplicate key, a wrong element
// type, a string for a boolean, a missing preference, a plan array of the wrong length, a
// schemaVersion that is too large, negative or written as a float or exponent, a product missing a
// field, an array form that is too short or too long, or a bare string.
TEST(AccountIdentityReading, RefusalsAnywhereRefuseTheWholeAccount) {
    const std::string base = R"("name":"A","email":"a@b","providers":[])";
    auto with_usage = [&](std::string usage) { return "{" + base + R"(,"usage":)" + usage + "}"; };
    auto with_access = [&](std::string access) { return with_usage(R"({"productAccess":)" + access + "}"); };
    const std::string refused[] = {
        R"({"name":"A","email":"a@b","providers":null})",
        R"({"name":null,"email":"a@b","providers":[]})",
        R"({"email":"a@b","providers":[]})",
        R"({"name":"A","email":"a@b","email":"a@b","providers":[]})",
        R"({"name":"A","email":"a@b","providers":[1]})",
        R"({"name":"A","email":"a@b","providers":[],"preferences":{"timezone":"UTC","productUpdates":"true","securityAlerts":false}})",
        R"({"name":"A","email":"a@b","providers":[],"preferences":{"timezone":"UTC","productUpdates":true}})",
        with_usage(R"({"plan":["p"]})"),
        with_usage(R"({"plan":["p","P","x"]})"),
        with_usage(R"({"plan":"p"})"),
        with_access(R"({"schemaVersion":4294967296,"planId":"p","products":[]})"),
        with_access(R"({"schemaVersion":-1,"planId":"p","products":[]})"),
        with_access(R"({"schemaVersion":1.0,"planId":"p","products":[]})"),
        with_access(R"({"schemaVersion":1e0,"planId":"p","products":[]})"),
        with_access(R"({"schemaVersion":1,"planId":"p","products":null})"),
        with_access(R"({"schemaVersion":1,"planId":"p","products":[{"product":"a","tier":"t","label":"l"}]})"),
        R"(["A","a@b",[],null])",
        R"(["A","a@b",[],null,null,null])",
        R"("A")",
    };
    for (const std::string& text : refused) {
        EXPECT_FALSE(read_account(text).ok()) << text;
    }
    // The upper bound itself is accepted, so the refusal of 4294967296 above comes from the bound
    // and not from the rest of the text.
    EXPECT_TRUE(read_account(with_access(R"({"schemaVersion":4294967295,"planId":"p","products":[]})")).ok());
}

// Unlike the optional records, the envelope's account may be neither null nor missing.
TEST(AccountEnvelopeReading, TheAccountIsRequiredAndNotNull) {
    EXPECT_FALSE(json::read_json_text<AccountEnvelope>(R"({"account":null})").ok());
    EXPECT_FALSE(json::read_json_text<AccountEnvelope>(R"({})").ok());
    EXPECT_TRUE(json::read_json_text<AccountEnvelope>(R"({"account":{"name":"A","email":"e","providers":[]}})").ok());
}

}  // namespace
}  // namespace tarvo
