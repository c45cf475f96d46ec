#include "account/http_client.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

namespace tarvo {
namespace {

namespace urls = boost::urls;

std::string send_error(const std::string& url) { return fmt::format("error sending request for url ({})", url); }
std::string redirect_error(const std::string& url) { return fmt::format("error following redirect for url ({})", url); }

// "https" of "https://host/path"; empty when there is no scheme.
std::string scheme_of(std::string_view url) {
    auto colon = url.find("://");
    if (colon == std::string_view::npos) return {};
    std::string scheme(url.substr(0, colon));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scheme;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Scheme, host and port of an absolute http or https address, the port filled in when it is
// the scheme's default; none for anything else.
std::optional<std::string> origin_of(const urls::url_view& url) {
    std::uint16_t port = 0;
    switch (url.scheme_id()) {
        case urls::scheme::http: port = 80; break;
        case urls::scheme::https: port = 443; break;
        default: return std::nullopt;
    }
    if (!url.has_authority() || url.encoded_host().empty()) return std::nullopt;
    if (url.has_port()) {
        if (url.port().empty()) return std::nullopt;
        port = url.port_number();
        if (port == 0) return std::nullopt;
    }
    return fmt::format("{}://{}:{}", lower(url.scheme()), lower(url.encoded_host()), port);
}

std::optional<std::string> origin_of(std::string_view address) {
    auto parsed = urls::parse_absolute_uri(address);
    if (!parsed) return std::nullopt;
    return origin_of(*parsed);
}

// Where a Location header sends the client, resolved against the address that answered it.
std::optional<std::string> redirect_origin(std::string_view current, std::string_view location) {
    auto base = urls::parse_absolute_uri(current);
    auto reference = urls::parse_uri_reference(location);
    if (!base || !reference) return std::nullopt;
    urls::url target;
    if (!urls::resolve(*base, *reference, target)) return std::nullopt;
    return origin_of(target);
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

}  // namespace

struct HttpClient::Transfer {
    HttpRequest request;
    std::optional<std::string> origin;  // the request's own
    std::size_t max_body_bytes = 0;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::string body_in;
    long head_status = 0;            // the status line of the head being read
    std::optional<std::string> location;  // its Location header
    long final_status = 0;           // the head that ended and is not followed, 1xx heads aside
    bool final_head = false;
    bool following = false;          // the last head is a redirect that the library follows
    bool left_origin = false;        // a redirect out of the origin ended the exchange
    bool body_skipped = false;       // the caller does not read this body: the exchange ended
    bool body_too_large = false;
    std::function<void(Result<HttpResponse>)> complete;

    ~Transfer() {
        if (easy) curl_easy_cleanup(easy);
        curl_slist_free_all(headers);
    }

    bool wants_body() const {
        switch (request.body_use) {
            case BodyUse::Always: return true;
            case BodyUse::OnSuccess: return final_status >= 200 && final_status <= 299;
            case BodyUse::Never: return false;
        }
        return true;
    }

    // Returning less than the bytes given ends the exchange (CURLE_WRITE_ERROR).
    static size_t on_body(char* data, size_t size, size_t count, void* self) {
        auto* t = static_cast<Transfer*>(self);
        const size_t bytes = size * count;
        if (t->following) return bytes;  // a redirect's own body
        if (!t->wants_body()) {
            t->body_skipped = true;
            return 0;
        }
        if (t->body_in.size() + bytes > t->max_body_bytes) {
            t->body_too_large = true;
            return 0;
        }
        t->body_in.append(data, bytes);
        return bytes;
    }

    // Watches the heads go by: a status line starts one, an empty line ends it. Heads of
    // followed redirects come here too; only the last one counts. A redirect that leaves the
    // origin ends the exchange here, before the library follows it.
    static size_t on_header(char* data, size_t size, size_t count, void* self) {
        auto* t = static_cast<Transfer*>(self);
        const size_t bytes = size * count;
        std::string_view line(data, bytes);
        if (line.starts_with("HTTP/")) {
            auto space = line.find(' ');
            long code = 0;
            if (space != std::string_view::npos) {
                auto digits = line.substr(space + 1);
                std::from_chars(digits.data(), digits.data() + digits.size(), code);
            }
            t->head_status = code;
            t->location.reset();
            return bytes;
        }
        if (line.size() > 9 && lower(line.substr(0, 9)) == "location:") {
            t->location = std::string(trimmed(line.substr(9)));
            return bytes;
        }
        if (line != "\r\n" && line != "\n") return bytes;
        if (t->head_status < 200) return bytes;
        const bool redirect = t->head_status >= 300 && t->head_status < 400 && t->head_status != 304 && t->location;
        if (redirect) {
            const char* current = nullptr;
            curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &current);
            std::optional<std::string> target = redirect_origin(current ? current : t->request.url, *t->location);
            if (!target || !t->origin || *target != *t->origin) {
                t->left_origin = true;
                return 0;
            }
            t->following = true;
            return bytes;
        }
        t->following = false;
        t->final_status = t->head_status;
        t->final_head = true;
        return bytes;
    }

    // Sets up the easy handle; a failure is the library's text.
    std::optional<std::string> prepare(const HttpClientOptions& options) {
        easy = curl_easy_init();
        if (!easy) return std::string("could not create a request handle");
        origin = origin_of(request.url);
        max_body_bytes = options.max_body_bytes;
        const std::string scheme = scheme_of(request.url);
        auto set = [&](CURLoption option, auto value) { return curl_easy_setopt(easy, option, value); };
        CURLcode rc = CURLE_OK;
        auto check = [&](CURLcode code) {
            if (rc == CURLE_OK) rc = code;
        };
        auto ms = [](std::chrono::milliseconds limit) { return static_cast<long>(limit.count()); };
        const auto exchange_limit = request.quick ? options.quick_exchange_limit : options.exchange_limit;
        check(set(CURLOPT_URL, request.url.c_str()));
        check(set(CURLOPT_NOSIGNAL, 1L));
        check(set(CURLOPT_CONNECTTIMEOUT_MS, ms(std::min(options.connect_limit, exchange_limit))));
        check(set(CURLOPT_TIMEOUT_MS, ms(exchange_limit)));
        check(set(CURLOPT_TCP_KEEPALIVE, 1L));
        check(set(CURLOPT_TCP_KEEPIDLE, static_cast<long>(options.keepalive_idle.count())));
        check(set(CURLOPT_TCP_KEEPINTVL, static_cast<long>(options.keepalive_interval.count())));
        check(set(CURLOPT_PROTOCOLS_STR, "http,https"));
        // A redirect may not change the scheme: no step down from https to http. The origin
        // check in on_header refuses any other host or port too.
        check(set(CURLOPT_REDIR_PROTOCOLS_STR, scheme.c_str()));
        check(set(CURLOPT_FOLLOWLOCATION, 1L));
        check(set(CURLOPT_MAXREDIRS, 10L));
        // The bearer header goes to the first host only (same host, port and scheme).
        check(set(CURLOPT_UNRESTRICTED_AUTH, 0L));
        check(set(CURLOPT_SSL_VERIFYPEER, 1L));
        check(set(CURLOPT_SSL_VERIFYHOST, 2L));
        check(set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)));
        if (!options.ca_file.empty()) {
            check(set(CURLOPT_CAINFO, options.ca_file.c_str()));
            check(set(CURLOPT_CAPATH, static_cast<const char*>(nullptr)));
        }
        check(set(CURLOPT_WRITEFUNCTION, &Transfer::on_body));
        check(set(CURLOPT_WRITEDATA, static_cast<void*>(this)));
        check(set(CURLOPT_HEADERFUNCTION, &Transfer::on_header));
        // A proxy's answer to CONNECT is not the service's response head.
        check(set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
        check(set(CURLOPT_HEADERDATA, static_cast<void*>(this)));

        bool has_content_type = false;
        for (const std::string& header : request.headers) {
            if (std::string_view(header).substr(0, 13) == "Content-Type:") has_content_type = true;
            headers = curl_slist_append(headers, header.c_str());
        }
        headers = curl_slist_append(headers, "Accept: */*");
        // No "Expect: 100-continue" round trip, and no form content type on a POST that
        // declares none.
        headers = curl_slist_append(headers, "Expect:");
        if (!has_content_type) headers = curl_slist_append(headers, "Content-Type:");
        check(set(CURLOPT_HTTPHEADER, headers));

        if (request.method == "POST") {
            check(set(CURLOPT_POST, 1L));
            check(set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size())));
            check(set(CURLOPT_POSTFIELDS, request.body.c_str()));
        } else if (request.method == "GET") {
            check(set(CURLOPT_HTTPGET, 1L));
        } else {
            check(set(CURLOPT_CUSTOMREQUEST, request.method.c_str()));
        }
        if (rc != CURLE_OK) return std::string(curl_easy_strerror(rc));
        return std::nullopt;
    }

    HttpResponse final_response(std::string body) const {
        HttpResponse response;
        response.status = final_status;
        response.body = std::move(body);
        return response;
    }

    // What a finished exchange gives the caller.
    Result<HttpResponse> outcome(CURLcode result) {
        if (left_origin) return AppError::other(redirect_error(request.url));
        if (body_skipped) return final_response({});
        if (body_too_large) {
            HttpResponse response = final_response({});
            response.body_error = fmt::format("error reading the response body: it is larger than {} bytes", max_body_bytes);
            return response;
        }
        if (result == CURLE_OK) {
            HttpResponse response;
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
            response.body = std::move(body_in);
            return response;
        }
        if (result == CURLE_TOO_MANY_REDIRECTS) return AppError::other(redirect_error(request.url));
        if (!final_head) {
            // The last head was a redirect, and following it failed (a refused scheme, say).
            if (following && result != CURLE_OPERATION_TIMEDOUT) return AppError::other(redirect_error(request.url));
            return AppError::other(send_error(request.url));
        }
        HttpResponse response = final_response(std::move(body_in));
        response.body_error = fmt::format("error reading the response body: {}", curl_easy_strerror(result));
        return response;
    }
};

// The client's thread: one multi handle drives every transfer.
struct HttpClient::Worker {
    CURLM* multi = nullptr;
    std::mutex mutex;
    std::vector<std::unique_ptr<Transfer>> incoming;  // guarded by mutex
    bool stopping = false;                            // guarded by mutex
    std::map<CURL*, std::unique_ptr<Transfer>> active;  // the thread's own
    std::thread thread;

    Worker() : multi(curl_multi_init()) {}

    ~Worker() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        if (multi) curl_multi_wakeup(multi);
        if (thread.joinable()) thread.join();
        // Whatever is still under way when the client goes is answered as not sent.
        for (auto& [easy, transfer] : active) {
            curl_multi_remove_handle(multi, easy);
            transfer->complete(AppError::other(send_error(transfer->request.url)));
        }
        for (auto& transfer : incoming) transfer->complete(AppError::other(send_error(transfer->request.url)));
        active.clear();
        incoming.clear();
        if (multi) curl_multi_cleanup(multi);
    }

    void submit(std::unique_ptr<Transfer> transfer) {
        {
            std::lock_guard lock(mutex);
            incoming.push_back(std::move(transfer));
        }
        curl_multi_wakeup(multi);
    }

    void run() {
        for (;;) {
            std::vector<std::unique_ptr<Transfer>> fresh;
            {
                std::lock_guard lock(mutex);
                if (stopping) return;
                fresh.swap(incoming);
            }
            for (auto& transfer : fresh) {
                CURL* easy = transfer->easy;
                if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
                    transfer->complete(AppError::other(send_error(transfer->request.url)));
                    continue;
                }
                active.emplace(easy, std::move(transfer));
            }
            int running = 0;
            curl_multi_perform(multi, &running);
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
                if (message->msg != CURLMSG_DONE) continue;
                auto found = active.find(message->easy_handle);
                if (found == active.end()) continue;
                std::unique_ptr<Transfer> done = std::move(found->second);
                active.erase(found);
                curl_multi_remove_handle(multi, done->easy);
                done->complete(done->outcome(message->data.result));
            }
            // Returns early for socket activity, curl's own timers and curl_multi_wakeup.
            curl_multi_poll(multi, nullptr, 0, 30'000, nullptr);
        }
    }
};

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientOptions options) {
    // libcurl's global state is set up once per process and never torn down: other threads
    // may still be using handles when the program ends.
    static CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (global != CURLE_OK) return AppError::other(curl_easy_strerror(global));
    std::shared_ptr<HttpClient> client(new HttpClient(std::move(options)));
    if (!client->worker_->multi) return AppError::other("could not create the HTTPS client");
    Worker* worker = client->worker_.get();
    client->worker_->thread = std::thread([worker] { worker->run(); });
    return client;
}

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)), worker_(std::make_unique<Worker>()) {}

HttpClient::~HttpClient() = default;

Task<Result<HttpResponse>> HttpClient::send(HttpRequest request) {
    auto transfer = std::make_unique<Transfer>();
    transfer->request = std::move(request);
    if (auto failed = transfer->prepare(options_)) co_return AppError::other(send_error(transfer->request.url));

    Worker* worker = worker_.get();
    auto start = [worker](auto handler, std::unique_ptr<Transfer> t) {
        using Handler = decltype(handler);
        auto shared = std::make_shared<Handler>(std::move(handler));
        t->complete = [shared](Result<HttpResponse> result) {
            auto ex = asio::get_associated_executor(*shared);
            asio::post(ex, [shared, result = std::move(result)]() mutable { std::move(*shared)(std::move(result)); });
        };
        worker->submit(std::move(t));
    };
    auto exchange = asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<HttpResponse>)>(
        std::move(start), asio::use_awaitable, std::move(transfer));
    Result<HttpResponse> result = co_await std::move(exchange);
    co_return result;
}

}  // namespace tarvo
