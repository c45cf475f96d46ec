// The preview server's HTTP side: the listener, one coroutine per connection (keep-alive,
// requests answered in order), the route, and the writing of responses. Everything Beast touches
// lives in this file so that only it pays Beast's compile time.
#include "logs_and_paths/logging.hpp"
#include "runtime/signal.hpp"
#include "preview/preview_media.hpp"
#include "preview/preview_route.hpp"
#include "preview/preview_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <spdlog/logger.h>

#include <sys/sendfile.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <memory>

namespace tarvo {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// One sendfile call hands the kernel at most this much; a call ends earlier when the socket's
// send buffer is full.
constexpr std::size_t kSendfileChunk = 4 * 1024 * 1024;

// A keep-alive connection with no new request for this long is closed.
constexpr auto kIdleTimeout = std::chrono::seconds(60);

// ---- streaming a byte range of a file ----

struct SendProgress {
    std::uint64_t sent = 0;
    int error = 0;  // errno of the call that stopped the run; EAGAIN: the socket is full
};

// Sends from the file at `offset` until `remaining` bytes are gone, the socket would block, the
// file ends (a call that sends nothing) or an error. The socket is non-blocking, so this only
// waits for the disk, which is why it runs on the blocking pool.
SendProgress send_from_file(int socket, int file, std::uint64_t offset, std::uint64_t remaining) {
    SendProgress progress;
    auto position = static_cast<off_t>(offset);
    while (progress.sent < remaining) {
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(kSendfileChunk, remaining - progress.sent));
        const ssize_t n = ::sendfile(socket, file, &position, count);
        if (n > 0) {
            progress.sent += static_cast<std::uint64_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        progress.error = n == 0 ? ENODATA : errno;
        break;
    }
    return progress;
}

// Sends the range's bytes straight from the page cache to the socket (no copy through our
// memory). False when the file ended early or failed, or the peer went away: the headers are
// gone already, so the caller can only close the connection.
Task<bool> send_file_range(tcp::socket& socket, FileRange range, asio::thread_pool& pool) {
    error_code ec;
    socket.native_non_blocking(true, ec);
    if (ec) co_return false;
    const int socket_fd = socket.native_handle();
    const int file_fd = range.file.get();
    std::uint64_t offset = range.start;
    std::uint64_t remaining = range.length;
    while (remaining > 0) {
        auto send = [socket_fd, file_fd, offset, remaining] { return send_from_file(socket_fd, file_fd, offset, remaining); };
        const SendProgress progress = co_await run_blocking(pool, std::move(send));
        offset += progress.sent;
        remaining -= progress.sent;
        if (remaining == 0) break;
        if (progress.error != EAGAIN && progress.error != EWOULDBLOCK) co_return false;
        auto [wait_ec] = co_await socket.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
        if (wait_ec) co_return false;
    }
    co_return true;
}

Task<error_code> write_chunk(beast::tcp_stream& stream, const char* data, std::size_t size) {
    auto [ec, written] = co_await asio::async_write(stream, asio::buffer(data, size), asio::as_tuple(asio::use_awaitable));
    (void)written;
    co_return ec;
}

// ---- the route ----

PreviewResponse empty_response(unsigned status) {
    PreviewResponse response;
    response.status = status;
    return response;
}

Task<PreviewResponse> route_request(const http::request<http::empty_body>& request, PreviewRegistry registry) {
    const auto route = match_preview_route(request.target());
    if (!route) co_return empty_response(404);

    const auto method = request.method();
    if (method != http::verb::get && method != http::verb::head) {
        PreviewResponse not_allowed = empty_response(405);
        not_allowed.headers.emplace_back("allow", "GET,HEAD");
        co_return not_allowed;
    }

    auto token = decode_route_parameter(route->token);
    auto path = decode_route_parameter(route->path);
    if (!token || !path) co_return text_error_response(400, "Invalid URL: the path is not valid UTF-8");

    std::optional<std::string> range;
    if (auto it = request.find(http::field::range); it != request.end()) range = std::string(it->value());

    PreviewResponse response =
        co_await serve_preview_media(std::move(registry), std::move(*token), std::move(*path), std::move(range));
    co_return response;
}

// ---- one connection ----

bool has_header(const PreviewResponse& response, std::string_view name) {
    for (const auto& header : response.headers) {
        if (header.first == name) return true;
    }
    return false;
}

// Writes the status line and headers; false when the connection failed.
Task<bool> write_head(beast::tcp_stream& stream, const PreviewResponse& response, unsigned version, bool keep_alive) {
    http::response<http::empty_body> head;
    head.result(response.status);
    head.version(version);
    for (const auto& [name, value] : response.headers) head.insert(name, value);
    if (!response.file && !has_header(response, "content-length")) {
        head.insert("content-length", std::to_string(response.body.size()));
    }
    head.keep_alive(keep_alive);
    http::response_serializer<http::empty_body> serializer(head);
    auto [ec, written] = co_await http::async_write_header(stream, serializer, asio::as_tuple(asio::use_awaitable));
    (void)written;
    co_return !ec;
}

bool is_parse_error(const error_code& ec) {
    static const auto& http_category = http::make_error_code(http::error::end_of_stream).category();
    return ec.category() == http_category && ec != http::error::end_of_stream && ec != http::error::partial_message;
}

Task<void> serve_connection(tcp::socket socket, PreviewRegistry registry) {
    error_code ignored;
    // Headers and bodies go out in separate writes: without this, Nagle's algorithm would hold
    // the tail of a body until the client's delayed acknowledgement.
    socket.set_option(tcp::no_delay(true), ignored);
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;

    for (;;) {
        http::request_parser<http::empty_body> parser;
        stream.expires_after(kIdleTimeout);
        auto [read_ec, read_bytes] =
            co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        (void)read_bytes;
        stream.expires_never();
        if (read_ec) {
            if (is_parse_error(read_ec)) {
                PreviewResponse bad = empty_response(400);
                co_await write_head(stream, bad, 11, false);
            }
            break;
        }

        const auto& request = parser.get();
        // A request body is never read: answer, then close rather than parse what follows it.
        const bool keep_alive = request.keep_alive() && parser.is_done();
        const bool head_only = request.method() == http::verb::head;

        PreviewResponse response = co_await route_request(request, registry);
        if (!co_await write_head(stream, response, request.version(), keep_alive)) break;
        if (!head_only) {
            bool sent = true;
            if (response.file) {
                sent = co_await send_file_range(stream.socket(), std::move(*response.file), registry.blocking_pool());
            } else if (!response.body.empty()) {
                sent = !co_await write_chunk(stream, response.body.data(), response.body.size());
            }
            if (!sent) break;
        }
        if (!keep_alive) break;
    }
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.socket().close(ignored);
}

// Accept failures that concern one connection or a passing shortage; serving goes on.
bool is_transient_accept_error(const error_code& ec) {
    switch (ec.value()) {
        case ECONNABORTED:
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case EPROTO:
        case EPERM:
        case EINTR:
            return ec.category() == boost::system::system_category();
        default:
            return false;
    }
}

Task<void> run_preview_server(tcp::acceptor acceptor, PreviewRegistry registry) {
    error_code failure;
    for (;;) {
        auto connection_strand = asio::make_strand(acceptor.get_executor());
        auto [ec, socket] = co_await acceptor.async_accept(connection_strand, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (!is_transient_accept_error(ec)) {
                failure = ec;
                break;
            }
            // Out of descriptors or memory: give connections in progress a moment to finish.
            asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        asio::co_spawn(connection_strand, serve_connection(std::move(socket), registry), asio::detached);
    }
    if (failure) logger_for("tarvo_lib::preview")->error("preview server stopped error={}", failure.message());
}

}  // namespace

Task<Result<PreviewServer>> start_preview_server(Runtime& runtime) {
    // sendfile has no MSG_NOSIGNAL: without this, a player that drops a download at the wrong
    // moment would end the whole program with SIGPIPE instead of failing that one write.
    std::signal(SIGPIPE, SIG_IGN);

    const Executor ex = runtime.executor();
    error_code ec;
    tcp::resolver resolver(ex);
    const auto addresses =
        resolver.resolve("127.0.0.1", "0", tcp::resolver::numeric_host | tcp::resolver::numeric_service, ec);
    if (ec) co_return AppError::io(std::error_code(ec));
    if (addresses.empty()) co_return AppError::io_message("could not resolve to any address");

    std::optional<tcp::acceptor> listener;
    error_code last_error;
    for (const auto& entry : addresses) {
        tcp::acceptor candidate(ex);
        const tcp::endpoint endpoint = entry.endpoint();
        candidate.open(endpoint.protocol(), ec);
        if (!ec) candidate.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) candidate.bind(endpoint, ec);
        if (!ec) candidate.listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) {
            listener.emplace(std::move(candidate));
            break;
        }
        last_error = ec;
    }
    if (!listener) co_return AppError::io(std::error_code(last_error));

    const tcp::endpoint local = listener->local_endpoint(ec);
    if (ec) co_return AppError::io(std::error_code(ec));

    PreviewRegistry registry(runtime.blocking_pool());
    spawn_task(runtime, run_preview_server(std::move(*listener), registry), "preview server");

    PreviewServer server{"http://" + local.address().to_string() + ":" + std::to_string(local.port()), registry};
    co_return server;
}

}  // namespace tarvo
