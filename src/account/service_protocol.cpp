#include "account/service_protocol.hpp"

#include "model/json_text.hpp"

#include <fmt/format.h>

namespace tarvo {
namespace {

// How this device appears in the user's list of devices at the service: the program and the
// system it runs on.
#if defined(_WIN32)
constexpr std::string_view kDeviceLabel = "Tarvo on Windows";
#elif defined(__APPLE__)
constexpr std::string_view kDeviceLabel = "Tarvo on macOS";
#else
constexpr std::string_view kDeviceLabel = "Tarvo on Linux";
#endif

// Bodies are compact objects with their keys in ascending byte order.
HttpRequest json_post(const AccountService& service, std::string_view path, std::string body) {
    HttpRequest request = new_http_request("POST", service, path);
    request.headers.push_back("Content-Type: application/json");
    request.body = std::move(body);
    return request;
}

bool fits_in_header(std::string_view value) {
    for (unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    return true;
}

Result<HttpRequest> bearer_request(std::string method, const AccountService& service, std::string_view path,
                                   std::string_view token) {
    HttpRequest request = new_http_request(std::move(method), service, path);
    if (!fits_in_header(token)) {
        return account_network_error(fmt::format("error building request for url ({})", request.url));
    }
    request.headers.push_back(fmt::format("Authorization: Bearer {}", token));
    return request;
}

}  // namespace

HttpRequest new_http_request(std::string method, const AccountService& service, std::string_view path) {
    HttpRequest request;
    request.method = std::move(method);
    request.url = service.base_url + std::string(path);
    return request;
}

HttpRequest device_authorization_request(const AccountService& service) {
    json::Writer body;
    body.begin_object();
    body.key("deviceLabel");
    body.string(kDeviceLabel);
    body.key("product");
    body.string("tarvo");
    body.end_object();
    HttpRequest request = json_post(service, "/api/device/authorization", body.take());
    // A refusal is answered without reading its body.
    request.body_use = BodyUse::OnSuccess;
    return request;
}

HttpRequest token_poll_request(const AccountService& service, std::string_view device_code) {
    json::Writer body;
    body.begin_object();
    body.key("deviceCode");
    body.string(device_code);
    body.end_object();
    return json_post(service, "/api/device/token", body.take());
}

Result<HttpRequest> account_request(const AccountService& service, std::string_view token) {
    TARVO_TRY(HttpRequest request, bearer_request("GET", service, "/api/product/account", token));
    // Only a success's body is read: a 401 or another refusal is answered by its status.
    request.body_use = BodyUse::OnSuccess;
    return request;
}

Result<HttpRequest> revoke_request(const AccountService& service, std::string_view token) {
    TARVO_TRY(HttpRequest request, bearer_request("POST", service, "/api/product/session/revoke-current", token));
    // Best effort: its answer is never read, and sign-out does not wait long for it.
    request.body_use = BodyUse::Never;
    request.quick = true;
    return request;
}

AppError account_network_error(std::string_view description) {
    return AppError::other(fmt::format("Account network request failed: {}", description));
}

Task<Result<HttpResponse>> send_http_request(HttpClient& client, HttpRequest request) {
    Result<HttpResponse> response = co_await client.send(std::move(request));
    if (!response.ok()) co_return account_network_error(response.error().detail());
    co_return response;
}

namespace detail {

AppError decoding_error() { return account_network_error("error decoding response body"); }

Result<json::Value> parse_response_body(const HttpResponse& response) {
    if (response.body_error) return account_network_error(*response.body_error);
    // Only white space may surround the value; the parser would skip a byte-order mark.
    if (response.body.starts_with("\xEF\xBB\xBF")) return decoding_error();
    auto value = json::parse(response.body);
    if (!value.ok()) return decoding_error();
    return std::move(value).value();
}

}  // namespace detail
}  // namespace tarvo
