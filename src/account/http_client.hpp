// The program's one HTTPS client, built once at start-up and shared by every account command
// without a lock.
//
// Requests run on the client's own thread (libcurl's multi interface), so an awaiting task
// never blocks its worker thread. Every exchange is bounded: a limit on connecting, a limit
// on the whole exchange, TCP keep-alive probes on its connection, and a cap on the body kept
// in memory. Server certificates are checked against the system's CA store (peer and host
// name), TLS 1.2 at least; the proxy environment variables (https_proxy, http_proxy,
// all_proxy, no_proxy) are honoured. Redirects are followed only within the request's own
// origin (scheme, host and port). Nothing is logged.
#pragma once

#include "model/app_error.hpp"
#include "runtime/runtime.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvo {

// Which answers' bodies the caller reads. A body that will not be read is not kept: the
// exchange ends as soon as the response head is known.
enum class BodyUse {
    Always,
    OnSuccess,  // only with a status from 200 to 299
    Never,
};

struct HttpRequest {
    std::string method;  // "GET" or "POST"
    std::string url;
    // "Name: value" lines. The client adds only its default "Accept: */*" and, for a POST,
    // the body's length; a POST without a Content-Type line carries none.
    std::vector<std::string> headers;
    std::string body;  // sent with a POST (possibly empty)
    BodyUse body_use = BodyUse::Always;
    // A request whose outcome hardly matters gets the client's short limit.
    bool quick = false;
};

struct HttpResponse {
    long status = 0;
    std::string body;  // empty when the request did not want it
    // Set when the body could not be read whole after the response head had arrived (the
    // connection failed, the time ran out, the body was too large): this is the client's
    // description of the failure.
    std::optional<std::string> body_error;
};

struct HttpClientOptions {
    // Trust only this CA bundle instead of the system's store. For tests of the certificate
    // check; the program never sets it.
    std::filesystem::path ca_file;

    // The limits. The program keeps these values; tests shorten them.
    //
    // Reaching the service (name resolution, TCP and TLS handshakes): a reachable service
    // answers within a few seconds even on a poor link.
    std::chrono::milliseconds connect_limit{10'000};
    // The whole exchange, connecting included. The answers are small, so this only ends
    // exchanges that are stuck: a stalled service, or a connection that died silently.
    std::chrono::milliseconds exchange_limit{30'000};
    // The whole exchange of a `quick` request.
    std::chrono::milliseconds quick_exchange_limit{10'000};
    // Probes on an idle connection, so that one that died silently (after a suspend or a
    // network change) is noticed.
    std::chrono::seconds keepalive_idle{15};
    std::chrono::seconds keepalive_interval{5};
    // The largest body kept: the service's answers are a few kilobytes.
    std::size_t max_body_bytes = 1024 * 1024;
};

class HttpClient {
public:
    // Fails with the client library's own text when it cannot be initialised.
    static Result<std::shared_ptr<HttpClient>> create(HttpClientOptions options = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends the request and waits for the whole response. A failure before the response
    // head (no connection, name resolution, TLS, the connection closed, the time ran out) is
    // an `Other` error whose text is "error sending request for url ({url})"; a redirect that
    // cannot be followed, or that leaves the request's origin, gives "error following
    // redirect for url ({url})".
    Task<Result<HttpResponse>> send(HttpRequest request);

private:
    struct Transfer;
    struct Worker;
    explicit HttpClient(HttpClientOptions options);

    HttpClientOptions options_;
    std::unique_ptr<Worker> worker_;
};

}  // namespace tarvo
