/*
 * Runs a local test server on a loopback port the OS picks, speaking plain HTTP or TLS, with one
 * accepting thread and one thread per connection. Each connection reads one request and logs it
 * under the shared mutex. It then picks the scripted answer for "METHOD path" and writes it, or
 * delays, stalls, hangs up, sends raw bytes or pads with filler, before closing. The mutex guards
 * scripts, counters, log, handshake failures and threads, and the condition variable wakes waiters
 * when any of these change or stop begins. The destructor runs stop, which joins every thread.
 */
#include "support/account_service.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace tarvo::testing {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Casts each char to unsigned char before tolower, since a negative char value is undefined input
// to it.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string path_of(const std::string& target) {
    auto scheme = target.find("://");
    if (scheme == std::string::npos) return target;
    auto slash = target.find('/', scheme + 3);
    return slash == std::string::npos ? "/" : target.substr(slash);
}

}  // namespace

// Linear search in received order, so the first of duplicate headers wins; lowering the wanted
// name makes lookup case-insensitive because stored names were lowered in exchange.
std::optional<std::string> LoggedRequest::header(std::string_view name) const {
    std::string wanted = lower(std::string(name));
    for (const auto& [key, value] : headers) {
        if (key == wanted) return value;
    }
    return std::nullopt;
}

// Duplicate headers appear once per occurrence, in received order.
std::vector<std::string> LoggedRequest::header_names() const {
    std::vector<std::string> names;
    for (const auto& [key, value] : headers) names.push_back(key);
    return names;
}

struct StandInAccountService::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::optional<asio::ssl::context> tls;
    std::thread accept_thread;

    // Guards every field below it; `changed` is notified on each log append, each failed handshake
    // and on stop.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::map<std::string, std::vector<ScriptedAnswer>> scripts;
    // Per-route count of answers handed out, reset to zero whenever the route is scripted again.
    std::map<std::string, std::size_t> used;
    std::vector<LoggedRequest> log;
    std::size_t failed_handshakes = 0;
    std::vector<std::thread> connections;
    bool stopping = false;

    // Port 0 lets the OS choose; port() reads it back from the bound endpoint.
    void start() {
        acceptor.open(tcp::v4());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        acceptor.listen();
        accept_thread = std::thread([this] { accept_loop(); });
    }

    // Setting `stopping` and notifying first releases stalled exchanges, which would otherwise
    // block their joins forever.
    void stop() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        changed.notify_all();
        // Wakes the blocking accept.
        ::shutdown(acceptor.native_handle(), SHUT_RDWR);
        // Once the accept thread has returned, no more connection threads are added, so the
        // swapped list is complete.
        accept_thread.join();
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex);
            threads.swap(connections);
        }
        for (auto& t : threads) t.join();
    }

    void accept_loop() {
        for (;;) {
            boost::system::error_code ec;
            tcp::socket socket(io);
            // Checks `stopping` only after accept returns, so a connection accepted during
            // shutdown is dropped, and other accept errors simply retry.
            acceptor.accept(socket, ec);
            std::lock_guard lock(mutex);
            if (stopping) return;
            if (ec) continue;
            // The thread is kept so stop can join it; the socket is moved into it.
            connections.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
        }
    }

    // The next answer for a request, and the request logged.
    ScriptedAnswer answer_for(LoggedRequest request) {
        std::lock_guard lock(mutex);
        std::string key = request.method + " " + request.path;
        log.push_back(std::move(request));
        changed.notify_all();
        auto found = scripts.find(key);
        // Unscripted routes, or routes scripted with an empty list, get 404 with an empty body,
        // and `used` is left untouched.
        if (found == scripts.end() || found->second.empty()) return ScriptedAnswer{404, "", {}, {}, false, std::nullopt};
        std::size_t& index = used[key];
        // Clamping repeats the last answer: with 3 answers, the fifth request has index 4 and gets
        // answer min(4, 2) = 2.
        const ScriptedAnswer& answer = found->second[std::min(index, found->second.size() - 1)];
        ++index;
        return answer;
    }

    template <typename Stream>
    void exchange(Stream& stream) {
        boost::beast::flat_buffer buffer;
        http::request<http::string_body> request;
        boost::system::error_code ec;
        // A failed or timed-out read logs nothing and answers nothing.
        http::read(stream, buffer, request, ec);
        if (ec) return;
        LoggedRequest logged;
        logged.method = std::string(request.method_string());
        logged.target = std::string(request.target());
        logged.path = path_of(logged.target);
        for (const auto& field : request) logged.headers.emplace_back(lower(std::string(field.name_string())), std::string(field.value()));
        logged.body = request.body();
        ScriptedAnswer answer = answer_for(std::move(logged));
        if (answer.delay.count() > 0) std::this_thread::sleep_for(answer.delay);
        // Raw bytes go out before the stall check, so raw plus stall sends them and then holds the
        // connection open.
        if (answer.raw) boost::asio::write(stream, boost::asio::buffer(*answer.raw), ec);
        if (answer.stall) {
            std::unique_lock lock(mutex);
            // Returns only when stop sets `stopping`.
            changed.wait(lock, [this] { return stopping; });
            return;
        }
        if (answer.hang_up || answer.raw) return;
        // Beast encodes HTTP/1.1 as version 11.
        http::response<http::string_body> response{static_cast<http::status>(answer.status), 11};
        for (const auto& [name, value] : answer.headers) response.set(name, value);
        // Set after the scripted headers, so it overrides any Connection header they give.
        response.set(http::field::connection, "close");
        response.body() = answer.body;
        response.prepare_payload();
        if (answer.filler_bytes == 0) {
            http::write(stream, response, ec);
            return;
        }
        // Content-Length counts the filler too. A 10-byte body with 100000 filler bytes declares
        // 100010, then sends the body, one 65536-byte chunk and one 34464-byte chunk.
        response.content_length(answer.body.size() + answer.filler_bytes);
        http::response_serializer<http::string_body> head(response);
        http::write_header(stream, head, ec);
        boost::asio::write(stream, boost::asio::buffer(answer.body), ec);
        const std::string chunk(64 * 1024, ' ');
        // Stops at the first write error, such as the client closing early.
        for (std::size_t left = answer.filler_bytes; left > 0 && !ec;) {
            std::size_t n = std::min(left, chunk.size());
            boost::asio::write(stream, boost::asio::buffer(chunk.data(), n), ec);
            left -= n;
        }
    }

    void serve(tcp::socket socket) {
        // Bounds each blocking receive to 10 s so a silent client cannot pin the thread.
        timeval limit{10, 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        boost::system::error_code ec;
        if (!tls) {
            exchange(socket);
            socket.shutdown(tcp::socket::shutdown_both, ec);
            return;
        }
        asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
        stream.handshake(asio::ssl::stream_base::server, ec);
        // A failed handshake is counted for wait_for_failed_handshakes and never reaches the
        // request log.
        if (ec) {
            std::lock_guard lock(mutex);
            ++failed_handshakes;
            changed.notify_all();
            return;
        }
        exchange(stream);
        stream.shutdown(ec);
    }
};

StandInAccountService::StandInAccountService() : impl_(std::make_unique<Impl>()) { impl_->start(); }

// The TLS context is fully set up before start, so connection threads only ever read a finished
// context.
StandInAccountService::StandInAccountService(TlsFiles files) : impl_(std::make_unique<Impl>()) {
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(files.certificate_chain.string());
    impl_->tls->use_private_key_file(files.private_key.string(), asio::ssl::context::pem);
    impl_->start();
}

StandInAccountService::~StandInAccountService() { impl_->stop(); }

std::uint16_t StandInAccountService::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string StandInAccountService::base_url() const {
    return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

// Replaces any earlier script for the route and restarts it at its first answer.
void StandInAccountService::script(const std::string& method, const std::string& path,
                                   std::vector<ScriptedAnswer> answers) {
    std::lock_guard lock(impl_->mutex);
    impl_->scripts[method + " " + path] = std::move(answers);
    impl_->used[method + " " + path] = 0;
}

std::vector<LoggedRequest> StandInAccountService::requests(std::string_view path) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<LoggedRequest> out;
    for (const auto& request : impl_->log) {
        // Matches the extracted path exactly, query included; an empty `path` returns the whole
        // log.
        if (path.empty() || request.path == path) out.push_back(request);
    }
    return out;
}

bool StandInAccountService::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    // Counts requests to all paths; returns false if the count is not reached by the timeout.
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->log.size() >= count; });
}

bool StandInAccountService::wait_for_failed_handshakes(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->failed_handshakes >= count; });
}

std::string authorization_body(std::string_view device_code, std::string_view user_code,
                               std::string_view verification_uri, std::int64_t expires_at,
                               std::uint64_t interval_seconds) {
    // Nests the fields under "authorization", with the caller's values passed through unchanged.
    nlohmann::json body = {{"authorization",
                            {{"deviceCode", device_code},
                             {"userCode", user_code},
                             {"verificationUriComplete", verification_uri},
                             {"expiresAt", expires_at},
                             {"intervalSeconds", interval_seconds}}}};
    return body.dump();
}

std::string account_body(std::string_view name, std::string_view email) {
    nlohmann::json body = {{"account", {{"name", name}, {"email", email}, {"providers", {"password"}}}}};
    return body.dump();
}

}  // namespace tarvo::testing
