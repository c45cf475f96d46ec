// Everything that crosses the wire to Mobe Account: the four requests, the records read from
// the answers, and the one error that wraps every failure of an exchange.
//
//   POST /api/device/authorization        {"deviceLabel":...,"product":"tarvo"}  -> AuthorizationEnvelope
//   POST /api/device/token                {"deviceCode":...}                      -> PollResponse
//   GET  /api/product/account             Authorization: Bearer {token}           -> AccountEnvelope
//   POST /api/product/session/revoke-current  Authorization: Bearer {token}, no body, not read
#pragma once

#include "account/account_records.hpp"
#include "account/account_service.hpp"
#include "account/http_client.hpp"
#include "account/pending_sign_in.hpp"
#include "model/json_record.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tarvo {

struct AuthorizationEnvelope {
    DeviceAuthorization authorization;
};

struct PollSession {
    std::string token;
};

// `status`: "authorized", "denied", "expired", "invalid", or anything else while the user
// has not answered.
struct PollResponse {
    std::string status;
    std::optional<PollSession> session;
};

struct AccountEnvelope {
    AccountIdentity account;
};

// A request with its method to the base address followed directly by `path`: nothing
// escaped, nothing inserted, no query.
HttpRequest new_http_request(std::string method, const AccountService& service, std::string_view path);

HttpRequest device_authorization_request(const AccountService& service);
HttpRequest token_poll_request(const AccountService& service, std::string_view device_code);
// The two bearer requests. A token that cannot travel in a header (a control character)
// fails here, before anything is sent.
Result<HttpRequest> account_request(const AccountService& service, std::string_view token);
Result<HttpRequest> revoke_request(const AccountService& service, std::string_view token);

// "Account network request failed: {}" with the client's description of the failure.
AppError account_network_error(std::string_view description);

// Sends one request; a failure before the response head is `account_network_error`.
Task<Result<HttpResponse>> send_http_request(HttpClient& client, HttpRequest request);

namespace detail {
Result<json::Value> parse_response_body(const HttpResponse& response);
AppError decoding_error();
}  // namespace detail

// The whole body as one record: exactly one JSON value followed by nothing but white space,
// read by the record's rules. Any failure is `account_network_error`, "error decoding
// response body" for a body that does not make the record.
template <typename T>
Result<T> read_json_response(const HttpResponse& response) {
    TARVO_TRY(json::Value value, detail::parse_response_body(response));
    auto record = json::read_value<T>(value, json::Source::Text);
    if (!record.ok()) return detail::decoding_error();
    return std::move(record).value();
}

}  // namespace tarvo

namespace tarvo::json {

template <>
struct Record<AuthorizationEnvelope> {
    static constexpr std::string_view name = "AuthorizationEnvelope";
    static constexpr auto fields = std::make_tuple(field("authorization", &AuthorizationEnvelope::authorization));
};

template <>
struct Record<PollSession> {
    static constexpr std::string_view name = "PollSession";
    static constexpr auto fields = std::make_tuple(field("token", &PollSession::token));
};

template <>
struct Record<PollResponse> {
    static constexpr std::string_view name = "PollResponse";
    static constexpr auto fields =
        std::make_tuple(field("status", &PollResponse::status), field("session", &PollResponse::session));
};

template <>
struct Record<AccountEnvelope> {
    static constexpr std::string_view name = "AccountEnvelope";
    static constexpr auto fields = std::make_tuple(field("account", &AccountEnvelope::account));
};

}  // namespace tarvo::json
