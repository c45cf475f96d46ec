// A blocking HTTP/1.1 client on a plain socket, for tests and benchmarks: it sends exactly the
// bytes it is given (so malformed requests can be sent) and reads responses framed by
// "content-length", keeping header names, values and order exactly as the server wrote them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvo::testing {

struct RawResponse {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::uint64_t body_size = 0;  // also counted when the body is discarded

    // The first header of that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [n, v] : headers) {
            if (n.size() == name.size() &&
                std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
                return v;
            }
        }
        return std::nullopt;
    }
    std::vector<std::string> header_names() const {
        std::vector<std::string> names;
        for (const auto& h : headers) names.push_back(h.first);
        return names;
    }
};

// The port of a base address "http://127.0.0.1:{port}".
inline std::uint16_t port_of(std::string_view base_url) {
    return static_cast<std::uint16_t>(std::stoi(std::string(base_url.substr(base_url.rfind(':') + 1))));
}

class RawHttpConnection {
public:
    // `receive_buffer` > 0: that small a receive buffer, so that a client that does not read
    // soon stops the server's sending.
    explicit RawHttpConnection(std::uint16_t port, int receive_buffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket failed");
        if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            throw std::runtime_error("connect failed");
        }
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    RawHttpConnection(const RawHttpConnection&) = delete;
    RawHttpConnection& operator=(const RawHttpConnection&) = delete;
    ~RawHttpConnection() { ::close(fd_); }

    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed");
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // Reads one response. `no_body`: the response to a HEAD. `keep_body` false: the body is only
    // counted (benchmarks). Nothing when the server closed the connection first.
    std::optional<RawResponse> read_response(bool no_body = false, bool keep_body = true) {
        auto response = read_head();
        if (response && !no_body) read_body(*response, keep_body);
        return response;
    }

    // The status line and headers only.
    std::optional<RawResponse> read_head() {
        std::size_t header_end;
        while ((header_end = pending_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) return std::nullopt;
        }
        RawResponse response;
        std::string_view head(pending_.data(), header_end);
        const auto line_end = head.find("\r\n");
        const std::string_view status_line = head.substr(0, line_end);
        response.status = std::stoi(std::string(status_line.substr(status_line.find(' ') + 1, 3)));
        std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
            auto end = head.find("\r\n", pos);
            if (end == std::string_view::npos) end = head.size();
            const std::string_view line = head.substr(pos, end - pos);
            const auto colon = line.find(':');
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
            pos = end + 2;
        }
        pending_.erase(0, header_end + 4);
        return response;
    }

    // The body after read_head, framed by "content-length"; stops early if the server closes.
    void read_body(RawResponse& response, bool keep_body = true) {
        std::uint64_t length = 0;
        if (auto cl = response.header("content-length")) length = std::stoull(*cl);
        while (response.body_size < length) {
            if (pending_.empty() && !fill_direct(response, length, keep_body)) break;
            const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(pending_.size(), length - response.body_size));
            if (keep_body) response.body.append(pending_, 0, take);
            response.body_size += take;
            pending_.erase(0, take);
        }
    }

    // The client's own port of the connection.
    std::uint16_t local_port() const {
        sockaddr_in addr{};
        socklen_t length = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length);
        return ntohs(addr.sin_port);
    }

    // Tells the server that no more requests follow (the client's half of the close).
    void finish_sending() { ::shutdown(fd_, SHUT_WR); }

    // True when the server has closed its side (a read returns end of stream).
    bool closed_by_server() {
        if (!pending_.empty()) return false;
        return !fill();
    }

    // Whether the server closes its side within `limit`, with nothing sent before the close.
    bool closed_by_server_within(std::chrono::milliseconds limit) {
        if (!pending_.empty()) return false;
        pollfd readable{fd_, POLLIN, 0};
        if (::poll(&readable, 1, static_cast<int>(limit.count())) <= 0) return false;
        return !fill();
    }

private:
    bool fill() {
        char buf[16384];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        pending_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    // Large bodies bypass the pending buffer: read straight into a scratch area.
    bool fill_direct(RawResponse& response, std::uint64_t length, bool keep_body) {
        if (keep_body) return fill();
        scratch_.resize(1 << 20);
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(scratch_.size(), length - response.body_size));
        const ssize_t n = ::recv(fd_, scratch_.data(), want, 0);
        if (n <= 0) return false;
        response.body_size += static_cast<std::uint64_t>(n);
        return true;
    }

    int fd_ = -1;
    std::string pending_;
    std::vector<char> scratch_;
};

// One keep-alive request on a fresh connection, which is dropped after the response.
inline RawResponse http_request(std::uint16_t port, std::string_view method, std::string_view target,
                                std::vector<std::pair<std::string, std::string>> headers = {}) {
    RawHttpConnection connection(port);
    std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nhost: 127.0.0.1\r\n";
    for (const auto& [n, v] : headers) request += n + ": " + v + "\r\n";
    request += "\r\n";
    connection.send(request);
    auto response = connection.read_response(method == "HEAD");
    if (!response) throw std::runtime_error("no response");
    return *response;
}

}  // namespace tarvo::testing
