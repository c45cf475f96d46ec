// A stand-in for the Mobe Account service on 127.0.0.1, for tests: it answers each request
// from a script ("METHOD path" -> answers used in turn, the last one repeated; anything
// unscripted gets 404) and logs every request it reads. Plain HTTP, or TLS with the given
// certificate. Every answer closes its connection, so that a hang-up never hits a reused
// connection that the client would quietly retry.
//
// A request in absolute form (sent to it as a proxy) is matched by its path and logged with
// its whole target.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvo::testing {

struct ScriptedAnswer {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // Waits this long after reading the request before answering.
    std::chrono::milliseconds delay{0};
    // Closes the connection without any answer.
    bool hang_up = false;
    // Sent instead of a proper answer (status, headers and body are then ignored), and the
    // connection closed: for answers that break off.
    std::optional<std::string> raw;
    // Reads the request and then sends nothing more (after `raw`, when it is given), holding
    // the connection open until the service is destroyed.
    bool stall = false;
    // This many spaces follow `body` (counted in its length), written a chunk at a time so
    // that a huge answer never sits in memory.
    std::size_t filler_bytes = 0;
};

struct LoggedRequest {
    std::string method;
    std::string target;
    std::string path;  // the target's path, also for an absolute-form target
    // Header names in lower case, in the order received.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const;
    std::vector<std::string> header_names() const;
};

class StandInAccountService {
public:
    struct TlsFiles {
        std::filesystem::path certificate_chain;
        std::filesystem::path private_key;
    };

    StandInAccountService();
    explicit StandInAccountService(TlsFiles tls);
    ~StandInAccountService();
    StandInAccountService(const StandInAccountService&) = delete;
    StandInAccountService& operator=(const StandInAccountService&) = delete;

    // "http://127.0.0.1:{port}" (or https), no trailing slash.
    std::string base_url() const;
    std::uint16_t port() const;

    void script(const std::string& method, const std::string& path, std::vector<ScriptedAnswer> answers);
    // Every request read so far, in order; only those to `path` when it is given.
    std::vector<LoggedRequest> requests(std::string_view path = {}) const;
    // Waits until at least `count` requests have been read.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits until at least `count` TLS handshakes have failed (a client that refused the
    // certificate); false when they have not by then.
    bool wait_for_failed_handshakes(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// JSON bodies the service sends, built from their parts.
std::string authorization_body(std::string_view device_code, std::string_view user_code,
                               std::string_view verification_uri, std::int64_t expires_at,
                               std::uint64_t interval_seconds);
std::string account_body(std::string_view name = "Ada", std::string_view email = "ada@example.com");

}  // namespace tarvo::testing
