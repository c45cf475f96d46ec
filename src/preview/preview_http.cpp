// The preview server's HTTP side: the listener, one coroutine per connection (keep-alive,
// requests answered in order), the route, and the writing of responses. Everything Beast touches
// lives in this file so that only it pays Beast's compile time.
// With AddressSanitizer, g++ 12 believes a boost::optional inside Beast's request parser may be
// read uninitialized once it is inlined into this file; it is not.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "logs_and_paths/logging.hpp"
#include "runtime/signal.hpp"
#include "preview/preview_media.hpp"
#include "preview/preview_route.hpp"
#include "preview/preview_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>
#include <spdlog/logger.h>

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace tarvo {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// One sendfile call hands the kernel at most this much; a call ends earlier when the socket's
// send buffer is full.
constexpr std::size_t kSendfileChunk = 4 * 1024 * 1024;

// ---- the one clock of a connection ----

// Closes the connection when it has waited too long for a request, or when the bytes of a
// response have stopped leaving. While a request is being answered (the registry's lock, file
// work on the blocking pool) nothing is timed: the socket is never closed under a file job that
// still uses its descriptor. Progress only moves the deadline; the one timer, armed when the
// connection starts, looks at it when it fires and waits again for what is left, so a request
// arms and cancels nothing.
//
// Everything here runs on the connection's strand: the timer's handler and the connection's
// coroutine never run at the same time.
class ConnectionClock : public std::enable_shared_from_this<ConnectionClock> {
public:
    using Clock = std::chrono::steady_clock;

    // A connection starts out waiting for its first request.
    ConnectionClock(tcp::socket socket, PreviewConnectionLimits limits)
        : socket_(std::move(socket)), timer_(socket_.get_executor()), limits_(limits) {
        mark_waiting(true);
    }

    tcp::socket& socket() { return socket_; }

    // Arms the timer; the connection starts out waiting for its first request.
    void start() {
        phase_ = Phase::Timed;
        deadline_ = Clock::now() + limits_.idle;
        arm(deadline_);
        mark_waiting(true);
    }
    // From now on the connection may wait `limits.idle` for its next request.
    void await_request() {
        time_from_now(limits_.idle);
        mark_waiting(true);
    }
    // A request is being answered, or a file job uses the socket's descriptor: no limit, and
    // the socket is never closed under the job.
    void untimed() {
        phase_ = Phase::Untimed;
        mark_waiting(false);
    }
    // The response's bytes are leaving (called again on every progress): the next may take
    // `limits.stalled_send`.
    void sending() {
        time_from_now(limits_.stalled_send);
        mark_waiting(false);
    }

    // The connection is done; the timer's pending wait ends and drops its hold on this clock.
    void stop() {
        phase_ = Phase::Stopped;
        mark_waiting(false);
        done_.store(true, std::memory_order_release);
        timer_.cancel();
    }

    // The response being sent is to stop (its file is about to be replaced or removed): from any
    // thread. A wait for room ends at once; the sending loop then gives up.
    void abandon_response() {
        abandoned_.store(true, std::memory_order_release);
        asio::post(socket_.get_executor(), [self = shared_from_this()] {
            error_code ignored;
            self->socket_.cancel(ignored);
        });
    }
    bool response_abandoned() const { return abandoned_.load(std::memory_order_acquire); }

    // Read from the accepting thread.
    bool done() const { return done_.load(std::memory_order_acquire); }
    // Since when the connection has waited for a request; none while it is busy.
    std::optional<Clock::time_point> waiting_since() const {
        const Clock::rep since = waiting_since_.load(std::memory_order_acquire);
        if (since == kBusy) return std::nullopt;
        return Clock::time_point(Clock::duration(since));
    }

    // Marks the connection as chosen to make room; false when it already is.
    bool choose_for_eviction() { return !evicting_.exchange(true, std::memory_order_acq_rel); }
    bool chosen_for_eviction() const { return evicting_.load(std::memory_order_acquire); }

    // Closes the connection to make room for a new one, if it still waits for a request. One
    // may have come meanwhile: it is then answered, and the connection may be chosen again
    // once it waits anew. Runs on the connection's strand.
    void evict() {
        if (phase_ == Phase::Stopped || !waiting_since()) {
            evicting_.store(false, std::memory_order_release);
            return;
        }
        phase_ = Phase::Stopped;
        error_code ignored;
        socket_.close(ignored);
    }

private:
    enum class Phase { Timed, Untimed, Stopped };
    static constexpr Clock::rep kBusy = std::numeric_limits<Clock::rep>::min();

    void mark_waiting(bool waiting) {
        waiting_since_.store(waiting ? Clock::now().time_since_epoch().count() : kBusy, std::memory_order_release);
    }

    void time_from_now(std::chrono::milliseconds limit) {
        phase_ = Phase::Timed;
        deadline_ = Clock::now() + limit;
        // Only a limit shorter than the one the timer waits for needs it to wait anew.
        if (deadline_ < armed_at_) arm(deadline_);
    }

    void arm(Clock::time_point at) {
        armed_at_ = at;
        timer_.expires_at(at);
        timer_.async_wait([self = shared_from_this()](error_code ec) { self->on_timer(ec); });
    }

    void on_timer(error_code ec) {
        if (ec == asio::error::operation_aborted || phase_ == Phase::Stopped) return;
        const auto now = Clock::now();
        if (phase_ == Phase::Untimed) {
            // Whatever limit follows the answer starts later than this.
            arm(now + std::min(limits_.idle, limits_.stalled_send));
            return;
        }
        if (now < deadline_) {
            arm(deadline_);
            return;
        }
        // Ends the read or write the connection waits in; it then leaves its loop.
        phase_ = Phase::Stopped;
        error_code ignored;
        socket_.close(ignored);
    }

    tcp::socket socket_;
    asio::steady_timer timer_;
    PreviewConnectionLimits limits_;
    Phase phase_ = Phase::Untimed;
    Clock::time_point deadline_{};
    Clock::time_point armed_at_ = Clock::time_point::max();
    std::atomic<Clock::rep> waiting_since_{kBusy};
    std::atomic<bool> done_{false};
    std::atomic<bool> evicting_{false};
    std::atomic<bool> abandoned_{false};
};

// The connections open now, and the bound on their number. A new connection beyond the bound
// makes room by closing the one that has waited longest for a request; while none waits (every
// one is being answered) the new one is refused. Closing is asynchronous (on the victim's
// strand), so a few more than the bound may be open for a moment, never more than the headroom.
class ConnectionTable {
public:
    explicit ConnectionTable(std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {}

    // False: the connection must be closed unserved.
    bool admit(const std::shared_ptr<ConnectionClock>& connection) {
        std::lock_guard lock(mutex_);
        std::erase_if(open_, [](const auto& open) { return open->done(); });
        if (open_.size() >= limit_) {
            if (open_.size() >= limit_ + kHeadroom) return false;
            std::shared_ptr<ConnectionClock> oldest;
            std::optional<ConnectionClock::Clock::time_point> oldest_since;
            for (const auto& open : open_) {
                if (open->chosen_for_eviction()) continue;
                const auto since = open->waiting_since();
                if (since && (!oldest_since || *since < *oldest_since)) {
                    oldest = open;
                    oldest_since = since;
                }
            }
            if (!oldest || !oldest->choose_for_eviction()) return false;
            asio::post(oldest->socket().get_executor(), [oldest] { oldest->evict(); });
        }
        open_.push_back(connection);
        return true;
    }

private:
    static constexpr std::size_t kHeadroom = 16;
    const std::size_t limit_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<ConnectionClock>> open_;
};

// ---- writing a response ----

struct SendProgress {
    std::size_t head_sent = 0;
    std::uint64_t body_sent = 0;
    int error = 0;  // errno of the call that stopped the run; EAGAIN: the socket is full
};

// Sends what is left of the head, then the file from `offset` until `remaining` bytes are gone,
// the socket would block, the file ends (a call that sends nothing) or an error. The head is
// held back (MSG_MORE) to leave in one packet with the body's first bytes. The socket is
// non-blocking, so this only waits for the disk, which is why it runs on the blocking pool.
SendProgress send_head_and_file(int socket, std::string_view head, int file, std::uint64_t offset,
                                std::uint64_t remaining) {
    SendProgress progress;
    while (progress.head_sent < head.size()) {
        const int more = remaining > 0 ? MSG_MORE : 0;
        const ssize_t n = ::send(socket, head.data() + progress.head_sent, head.size() - progress.head_sent,
                                 MSG_NOSIGNAL | more);
        if (n >= 0) {
            progress.head_sent += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        progress.error = errno;
        return progress;
    }
    auto position = static_cast<off_t>(offset);
    while (progress.body_sent < remaining) {
        const auto count =
            static_cast<std::size_t>(std::min<std::uint64_t>(kSendfileChunk, remaining - progress.body_sent));
        const ssize_t n = ::sendfile(socket, file, &position, count);
        if (n > 0) {
            progress.body_sent += static_cast<std::uint64_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        progress.error = n == 0 ? ENODATA : errno;
        break;
    }
    return progress;
}

// Sends what is left of the head and of an in-memory body, together, until both are gone or the
// socket would block.
SendProgress send_head_and_bytes(int socket, std::string_view head, std::string_view body) {
    SendProgress progress;
    while (progress.head_sent < head.size() || progress.body_sent < body.size()) {
        iovec parts[2] = {
            {const_cast<char*>(head.data()) + progress.head_sent, head.size() - progress.head_sent},
            {const_cast<char*>(body.data()) + progress.body_sent, body.size() - progress.body_sent}};
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = 2;
        const ssize_t n = ::sendmsg(socket, &message, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            progress.error = errno;
            break;
        }
        const auto from_head = std::min(static_cast<std::size_t>(n), head.size() - progress.head_sent);
        progress.head_sent += from_head;
        progress.body_sent += static_cast<std::size_t>(n) - from_head;
    }
    return progress;
}

// How far one response has gone out.
struct ResponseWrite {
    std::string head;  // the status line and headers as they go on the wire
    bool started = false;
    std::size_t head_sent = 0;
    std::uint64_t body_sent = 0;
    int error = 0;  // of the last write; EAGAIN: the socket was full
};

std::uint64_t body_length(const PreviewResponse& response, bool head_only) {
    if (head_only) return 0;
    return response.file ? response.file->length : response.body.size();
}

// Writes as much of what is left as the socket takes now, without waiting. A file body is read by
// the system on its way (sendfile), so it is only written on the blocking pool.
void write_what_fits(int socket, const PreviewResponse& response, bool head_only, ResponseWrite& write) {
    write.started = true;
    const std::string_view head = std::string_view(write.head).substr(write.head_sent);
    SendProgress progress;
    if (response.file && !head_only) {
        const FileRange& range = *response.file;
        progress = send_head_and_file(socket, head, range.file.get(), range.start + write.body_sent,
                                      range.length - write.body_sent);
    } else {
        const std::string_view body = head_only ? std::string_view() : std::string_view(response.body);
        progress = send_head_and_bytes(socket, head, body.substr(static_cast<std::size_t>(write.body_sent)));
    }
    write.head_sent += progress.head_sent;
    write.body_sent += progress.body_sent;
    write.error = progress.error;
}

bool has_room(tcp::socket& socket) {
    pollfd room{socket.native_handle(), POLLOUT, 0};
    return ::poll(&room, 1, 0) > 0 && (room.revents & POLLOUT) != 0;
}

// Waits until a full socket has room again; false when the connection failed or was closed.
// The reactor reports room as an edge, and an edge that comes before the wait is queued (while a
// file job was still returning) is never reported again: the socket is looked at once more after
// the wait is queued, and one that has room already ends its own wait.
Task<bool> wait_for_room(tcp::socket& socket) {
    if (has_room(socket)) co_return true;
    auto queue_wait = [&socket](auto handler) {
        socket.async_wait(tcp::socket::wait_write, std::move(handler));
        if (has_room(socket)) {
            error_code ignored;
            socket.cancel(ignored);
        }
    };
    using Token = decltype(asio::as_tuple(asio::use_awaitable));
    auto [ec] = co_await asio::async_initiate<const Token&, void(error_code)>(queue_wait,
                                                                            asio::as_tuple(asio::use_awaitable));
    co_return socket.is_open() && (!ec || ec == asio::error::operation_aborted);
}

// Sends what is left of the response, waiting for room whenever the socket is full; false when
// the connection failed or timed out. The head goes out with the body's first bytes; an
// in-memory body is written on this thread, a file body by jobs on the blocking pool.
Task<bool> finish_response(ConnectionClock& clock, const PreviewResponse& response, bool head_only,
                           ResponseWrite& write, asio::thread_pool& pool) {
    tcp::socket& socket = clock.socket();
    clock.sending();
    for (;;) {
        if (write.started) {
            if (write.head_sent == write.head.size() && write.body_sent == body_length(response, head_only)) {
                co_return true;
            }
            if (clock.response_abandoned()) co_return false;
            if (write.error != EAGAIN && write.error != EWOULDBLOCK) co_return false;
            if (!co_await wait_for_room(socket)) co_return false;
        }
        if (!socket.is_open()) co_return false;
        const int socket_fd = socket.native_handle();
        if (response.file && !head_only) {
            auto next = [socket_fd, &response, head_only, &write] {
                write_what_fits(socket_fd, response, head_only, write);
            };
            clock.untimed();
            co_await run_blocking(pool, std::move(next));
        } else {
            write_what_fits(socket_fd, response, head_only, write);
        }
        clock.sending();
    }
}

// ---- the route ----

PreviewResponse empty_response(unsigned status) {
    PreviewResponse response;
    response.status = status;
    return response;
}

Task<PreviewResponse> route_request(const http::request<http::empty_body>& request, PreviewRegistry registry,
                                    const FirstWrite& first_write) {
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

    PreviewResponse response = co_await serve_preview_media(std::move(registry), std::move(*token), std::move(*path),
                                                            std::move(range), first_write);
    co_return response;
}

// ---- one connection ----

bool has_header(const PreviewResponse& response, std::string_view name) {
    for (const auto& header : response.headers) {
        if (header.first == name) return true;
    }
    return false;
}

// The status line and headers as they go on the wire.
std::string response_head(const PreviewResponse& response, unsigned version, bool keep_alive) {
    http::response<http::empty_body> head;
    head.result(response.status);
    head.version(version);
    for (const auto& [name, value] : response.headers) head.insert(name, value);
    if (!response.file && !has_header(response, "content-length")) {
        head.insert("content-length", std::to_string(response.body.size()));
    }
    head.keep_alive(keep_alive);
    const http::fields::writer writer(head, head.version(), head.result_int());
    return beast::buffers_to_string(writer.get());
}

// Sends the whole response (or what is left of it after its first write); false when the
// connection failed or timed out.
Task<bool> send_response(ConnectionClock& clock, const PreviewResponse& response, unsigned version, bool keep_alive,
                         bool head_only, ResponseWrite& write, asio::thread_pool& pool) {
    if (!write.started) write.head = response_head(response, version, keep_alive);
    co_return co_await finish_response(clock, response, head_only, write, pool);
}

bool is_parse_error(const error_code& ec) {
    static const auto& http_category = http::make_error_code(http::error::end_of_stream).category();
    return ec.category() == http_category && ec != http::error::end_of_stream && ec != http::error::partial_message;
}

Task<void> serve_connection(std::shared_ptr<ConnectionClock> clock, PreviewRegistry registry) {
    tcp::socket& socket = clock->socket();
    error_code ignored;
    // A response's last bytes must not wait for the client's delayed acknowledgement.
    socket.set_option(tcp::no_delay(true), ignored);
    // Writes are tried at once on this thread and only wait when the socket is full.
    socket.non_blocking(true, ignored);
    socket.native_non_blocking(true, ignored);
    clock->start();
    asio::thread_pool& pool = registry.blocking_pool();
    beast::flat_buffer buffer;

    for (;;) {
        http::request_parser<http::empty_body> parser;
        clock->await_request();
        auto [read_ec, read_bytes] =
            co_await http::async_read_header(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
        (void)read_bytes;
        clock->untimed();
        if (read_ec) {
            if (is_parse_error(read_ec)) {
                const PreviewResponse bad = empty_response(400);
                ResponseWrite write;
                co_await send_response(*clock, bad, 11, false, false, write, pool);
            }
            break;
        }

        const auto& request = parser.get();
        // A request body is never read: answer, then close rather than parse what follows it.
        const bool keep_alive = request.keep_alive() && parser.is_done();
        const bool head_only = request.method() == http::verb::head;
        const unsigned version = request.version();

        // A response built on the blocking pool makes its first write there too.
        ResponseWrite write;
        const int socket_fd = socket.native_handle();
        const FirstWrite first_write = [&write, socket_fd, version, keep_alive, head_only](const PreviewResponse& response) {
            write.head = response_head(response, version, keep_alive);
            write_what_fits(socket_fd, response, head_only, write);
        };
        const PreviewResponse response = co_await route_request(request, registry, first_write);
        // A file body can be told to stop: its file is about to be replaced or removed.
        std::unique_ptr<PreviewRegistry::Stream> stream;
        if (response.file && !head_only) {
            stream = registry.track_stream([weak = std::weak_ptr<ConnectionClock>(clock)] {
                if (auto open = weak.lock()) open->abandon_response();
            });
        }
        const bool sent = co_await send_response(*clock, response, version, keep_alive, head_only, write, pool);
        if (!sent || !keep_alive) break;
    }
    clock->stop();
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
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

Task<void> run_preview_server(tcp::acceptor acceptor, PreviewRegistry registry, PreviewConnectionLimits limits) {
    ConnectionTable connections(limits.max_connections);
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
        auto connection = std::make_shared<ConnectionClock>(std::move(socket), limits);
        if (!connections.admit(connection)) {
            error_code ignored;
            connection->socket().close(ignored);
            continue;
        }
        asio::co_spawn(connection_strand, serve_connection(std::move(connection), registry), asio::detached);
    }
    if (failure) logger_for("tarvo_lib::preview")->error("preview server stopped error={}", failure.message());
}

}  // namespace

Task<Result<PreviewServer>> start_preview_server(Runtime& runtime, PreviewConnectionLimits limits) {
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
    spawn_task(runtime, run_preview_server(std::move(*listener), registry, limits), "preview server");

    PreviewServer server{"http://" + local.address().to_string() + ":" + std::to_string(local.port()), registry};
    co_return server;
}

}  // namespace tarvo
