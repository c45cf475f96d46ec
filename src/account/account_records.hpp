// What the account commands answer: the sign-in state and, when signed in, the account as
// the account service describes it. The records are read strictly from the service's JSON
// (object or array form, a key given twice refused, keys they do not define skipped) and
// always written with every key, null where there is no value. Nothing in the program
// depends on their values: they are passed on to the front end as they were read.
#pragma once

#include "account/pending_sign_in.hpp"
#include "model/json_record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

struct AccountPreferences {
    std::string timezone;
    bool product_updates = false;
    bool security_alerts = false;

    bool operator==(const AccountPreferences&) const = default;
};

struct AccountPlan {
    std::string id;
    std::string label;

    bool operator==(const AccountPlan&) const = default;
};

struct ProductAccessEntry {
    std::string product;
    std::string tier;
    std::string label;
    std::string benefit;

    bool operator==(const ProductAccessEntry&) const = default;
};

struct ProductAccessMatrix {
    std::uint32_t schema_version = 0;
    std::string plan_id;
    std::vector<ProductAccessEntry> products;

    bool operator==(const ProductAccessMatrix&) const = default;
};

struct AccountUsage {
    std::optional<AccountPlan> plan;
    std::optional<ProductAccessMatrix> product_access;

    bool operator==(const AccountUsage&) const = default;
};

// The signed-in account.
struct AccountIdentity {
    std::string name;
    std::string email;
    std::vector<std::string> providers;
    std::optional<AccountPreferences> preferences;
    std::optional<AccountUsage> usage;

    bool operator==(const AccountIdentity&) const = default;
};

// The answer of the three account commands. `state` is one of "signed_out", "pending",
// "signed_in", "expired", "denied".
struct AccountStatus {
    std::string state;
    std::optional<AccountIdentity> account;
    std::optional<std::string> user_code;
    std::optional<std::int64_t> expires_at;
    std::optional<std::uint64_t> interval_seconds;

    bool operator==(const AccountStatus&) const = default;
};

AccountStatus signed_out_status();
// "pending" with the sign-in's user code, expiry and poll interval (an interval of 0 shows as 1).
AccountStatus pending_status(const PendingSignIn& pending);
// Only the state; used for "expired" and "denied".
AccountStatus status_with_state(std::string_view state);

}  // namespace tarvo

namespace tarvo::json {

template <>
struct Record<AccountPreferences> {
    static constexpr std::string_view name = "AccountPreferences";
    static constexpr auto fields = std::make_tuple(field("timezone", &AccountPreferences::timezone),
                                                   field("productUpdates", &AccountPreferences::product_updates),
                                                   field("securityAlerts", &AccountPreferences::security_alerts));
};

template <>
struct Record<AccountPlan> {
    static constexpr std::string_view name = "AccountPlan";
    static constexpr auto fields = std::make_tuple(field("id", &AccountPlan::id), field("label", &AccountPlan::label));
};

template <>
struct Record<ProductAccessEntry> {
    static constexpr std::string_view name = "ProductAccessEntry";
    static constexpr auto fields =
        std::make_tuple(field("product", &ProductAccessEntry::product), field("tier", &ProductAccessEntry::tier),
                        field("label", &ProductAccessEntry::label), field("benefit", &ProductAccessEntry::benefit));
};

template <>
struct Record<ProductAccessMatrix> {
    static constexpr std::string_view name = "ProductAccessMatrix";
    static constexpr auto fields = std::make_tuple(field("schemaVersion", &ProductAccessMatrix::schema_version),
                                                   field("planId", &ProductAccessMatrix::plan_id),
                                                   field("products", &ProductAccessMatrix::products));
};

template <>
struct Record<AccountUsage> {
    static constexpr std::string_view name = "AccountUsage";
    static constexpr auto fields =
        std::make_tuple(field("plan", &AccountUsage::plan), field("productAccess", &AccountUsage::product_access));
};

template <>
struct Record<AccountIdentity> {
    static constexpr std::string_view name = "AccountIdentity";
    static constexpr auto fields =
        std::make_tuple(field("name", &AccountIdentity::name), field("email", &AccountIdentity::email),
                        field("providers", &AccountIdentity::providers),
                        field("preferences", &AccountIdentity::preferences), field("usage", &AccountIdentity::usage));
};

template <>
struct Record<AccountStatus> {
    static constexpr std::string_view name = "AccountStatus";
    static constexpr auto fields =
        std::make_tuple(field("state", &AccountStatus::state), field("account", &AccountStatus::account),
                        field("userCode", &AccountStatus::user_code), field("expiresAt", &AccountStatus::expires_at),
                        field("intervalSeconds", &AccountStatus::interval_seconds));
};

}  // namespace tarvo::json
