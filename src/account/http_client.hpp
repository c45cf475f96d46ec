// The program's one HTTPS client, built once at start-up with the defaults and shared by
// every account command without a lock.
//
// Requests run on the client's own thread (libcurl's multi interface), so an awaiting task
// never blocks its worker thread, however long the service takes: no time limit is set.
// Server certificates are checked against the system's CA store (peer and host name), TLS
// 1.2 at least; the proxy environment variables (https_proxy, http_proxy, all_proxy,
// no_proxy) are honoured. Redirects are followed, never to another scheme, and an
// Authorization header never goes to another host, port or scheme. Nothing is logged.
#pragma once

#include "model/app_error.hpp"
#include "runtime/runtime.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvo {

struct HttpRequest {
    std::string method;  // "GET" or "POST"
    std::string url;
    // "Name: value" lines. The client adds only its default "Accept: */*" and, for a POST,
    // the body's length; a POST without a Content-Type line carries none.
    std::vector<std::string> headers;
    std::string body;  // sent with a POST (possibly empty)
};

struct HttpResponse {
    long status = 0;
    std::string body;
    // Set when the connection failed after the response head had arrived: the body is
    // incomplete and this is the client's description of the failure.
    std::optional<std::string> body_error;
};

struct HttpClientOptions {
    // Trust only this CA bundle instead of the system's store. For tests of the certificate
    // check; the program never sets it.
    std::filesystem::path ca_file;
};

class HttpClient {
public:
    // Fails with the client library's own text when it cannot be initialised.
    static Result<std::shared_ptr<HttpClient>> create(HttpClientOptions options = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends the request and waits for the whole response. A failure before the response
    // head (no connection, name resolution, TLS, the connection closed) is an `Other` error
    // whose text is "error sending request for url ({url})"; a redirect that cannot be
    // followed gives "error following redirect for url ({url})".
    Task<Result<HttpResponse>> send(HttpRequest request);

private:
    struct Transfer;
    struct Worker;
    explicit HttpClient(HttpClientOptions options);

    HttpClientOptions options_;
    std::unique_ptr<Worker> worker_;
};

}  // namespace tarvo
