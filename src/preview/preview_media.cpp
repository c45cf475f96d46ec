#include "preview/preview_media.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

// g++ 12 mistakes Asio's recycling frame allocator for a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarvo {

namespace fs = std::filesystem;

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

PreviewResponse text_error_response(unsigned status, std::string_view message) {
    PreviewResponse response;
    response.status = status;
    response.headers.emplace_back("content-type", "text/plain; charset=utf-8");
    response.body = std::string(message);
    return response;
}

// ---- byte ranges ----

namespace {

// Decimal digits, optionally after one "+", that fit in 64 bits.
std::optional<std::uint64_t> parse_range_number(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

bool is_header_text(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 0x20 && b <= 0x7E);
    });
}

}  // namespace

RangeSelection select_byte_range(std::optional<std::string_view> header, std::uint64_t total) {
    RangeSelection whole;
    whole.kind = RangeSelection::Kind::Whole;
    whole.start = 0;
    whole.end = total == 0 ? 0 : total - 1;
    whole.length = total;

    constexpr std::string_view prefix = "bytes=";
    if (!header || !is_header_text(*header) || !header->starts_with(prefix)) return whole;

    std::string_view first = header->substr(prefix.size());
    first = first.substr(0, first.find(','));
    const auto dash = first.find('-');
    const std::string_view start_text = first.substr(0, dash);
    const std::string_view end_text = dash == std::string_view::npos ? std::string_view{} : first.substr(dash + 1);

    const std::uint64_t last = total == 0 ? 0 : total - 1;
    std::uint64_t start = 0;
    std::uint64_t end = last;
    if (start_text.empty()) {
        // "-n": the last n bytes.
        const auto suffix = parse_range_number(end_text);
        if (!suffix) return whole;
        start = total - std::min(*suffix, total);
    } else {
        const auto first_byte = parse_range_number(start_text);
        if (!first_byte) return whole;
        start = *first_byte;
        end = parse_range_number(end_text).value_or(last);
    }

    if (start >= total) {
        RangeSelection beyond;
        beyond.kind = RangeSelection::Kind::Unsatisfiable;
        return beyond;
    }
    end = std::min(end, last);
    if (end < start) return whole;

    RangeSelection partial;
    partial.kind = RangeSelection::Kind::Partial;
    partial.start = start;
    partial.end = end;
    partial.length = end - start + 1;
    return partial;
}

// ---- live playlist paths ----

namespace {

bool has_drive_prefix(std::string_view component) {
    return component.size() >= 2 && component[1] == ':' &&
           ((component[0] >= 'A' && component[0] <= 'Z') || (component[0] >= 'a' && component[0] <= 'z'));
}

// The extension as the path rules see it: after the last ".", none for a name that only begins
// with its dot (".ts").
std::string_view extension_of(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

}  // namespace

bool is_valid_hls_path(std::string_view path) {
    // A backslash is a separator on Windows, so "..\x" would climb there; it has no business in
    // a playlist or segment name anywhere.
    if (path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos) return false;

    std::string_view last;
    bool first = true;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        auto next = path.find('/', pos);
        if (next == std::string_view::npos) next = path.size();
        const std::string_view component = path.substr(pos, next - pos);
        pos = next + 1;
        if (first) {
            first = false;
            if (component == "." || has_drive_prefix(component)) return false;
        }
        // Repeated and trailing separators and inner "." name nothing.
        if (component.empty() || component == ".") continue;
        if (component == "..") return false;
        last = component;
    }
    const auto ext = extension_of(last);
    return ext == "ts" || ext == "m3u8";
}

std::string_view guess_mime_type(const fs::path& file) {
    std::string ext = file.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (ext == "m3u8" || ext == "m3u") return "audio/x-mpegurl";
    if (ext == "ts") return "video/vnd.dlna.mpeg-tts";
    if (ext == "mp4") return "video/mp4";
    return "application/octet-stream";
}

// ---- the handler ----

namespace {

constexpr std::string_view kInvalidPath = "Invalid media path";
constexpr std::string_view kNotYet = "Media is not available yet";
constexpr std::string_view kUnavailable = "Media is not available";

bool lies_inside(const fs::path& folder, const fs::path& file) {
    auto [folder_end, file_at] = std::mismatch(folder.begin(), folder.end(), file.begin(), file.end());
    (void)file_at;
    return folder_end == folder.end();
}

std::optional<std::string> read_whole_file(const fs::path& file) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::nullopt;
    std::string content;
    try {
        content.reserve(static_cast<std::size_t>(st.st_size));
        char chunk[64 * 1024];
        for (;;) {
            const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
            if (n == 0) break;
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::nullopt;
            }
            content.append(chunk, static_cast<std::size_t>(n));
        }
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    return content;
}

struct HlsFile {
    fs::path canonical;
    std::string content;
};

Task<PreviewResponse> serve_hls(asio::thread_pool& pool, fs::path folder, std::string path) {
    if (!is_valid_hls_path(path)) co_return text_error_response(400, kInvalidPath);
    // A NUL would cut the name short once it reaches the system; no file can have one.
    if (path.find('\0') != std::string::npos) co_return text_error_response(404, kNotYet);

    auto resolve_and_read = [folder, path]() -> std::optional<HlsFile> {
        std::error_code ec;
        fs::path canonical = fs::canonical(folder / path, ec);
        if (ec || !lies_inside(folder, canonical)) return std::nullopt;
        auto content = read_whole_file(canonical);
        if (!content) return std::nullopt;
        HlsFile found;
        found.canonical = std::move(canonical);
        found.content = std::move(*content);
        return found;
    };
    std::optional<HlsFile> file = co_await run_blocking(pool, std::move(resolve_and_read));
    if (!file) co_return text_error_response(404, kNotYet);

    PreviewResponse response;
    response.status = 200;
    response.headers.emplace_back("content-type", std::string(guess_mime_type(file->canonical)));
    response.headers.emplace_back("cache-control", "no-store, no-cache, must-revalidate");
    response.headers.emplace_back("access-control-allow-origin", "*");
    response.body = std::move(file->content);
    co_return response;
}

// What the file work of a full-recording request found.
struct PreparedMaster {
    enum class Outcome { Ready, Unavailable, Beyond, SeekFailed };
    Outcome outcome = Outcome::Unavailable;
    std::uint64_t total = 0;
    RangeSelection selection;
    UniqueFd file;  // Ready: open and positioned at the selection's start
};

// The file's length, the range, the open and the seek. The file is not opened for a range
// beyond it.
PreparedMaster prepare_master(const fs::path& file, const std::optional<std::string>& range) {
    PreparedMaster prepared;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return prepared;
    prepared.total = static_cast<std::uint64_t>(st.st_size);
    prepared.selection = select_byte_range(range, prepared.total);
    if (prepared.selection.kind == RangeSelection::Kind::Unsatisfiable) {
        prepared.outcome = PreparedMaster::Outcome::Beyond;
        return prepared;
    }
    prepared.file = UniqueFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!prepared.file) return prepared;
    if (::lseek(prepared.file.get(), static_cast<off_t>(prepared.selection.start), SEEK_SET) < 0) {
        prepared.outcome = PreparedMaster::Outcome::SeekFailed;
        return prepared;
    }
    prepared.outcome = PreparedMaster::Outcome::Ready;
    return prepared;
}

PreviewResponse master_response(PreparedMaster prepared, PreviewFileTurn turn) {
    switch (prepared.outcome) {
        case PreparedMaster::Outcome::Unavailable: return text_error_response(404, kUnavailable);
        case PreparedMaster::Outcome::SeekFailed: return text_error_response(500, "Could not seek media");
        case PreparedMaster::Outcome::Beyond: {
            PreviewResponse beyond;
            beyond.status = 416;
            beyond.headers.emplace_back("content-range", "bytes */" + std::to_string(prepared.total));
            return beyond;
        }
        case PreparedMaster::Outcome::Ready: break;
    }

    const RangeSelection& selection = prepared.selection;
    const bool partial = selection.kind == RangeSelection::Kind::Partial;
    PreviewResponse response;
    response.status = partial ? 206 : 200;
    response.headers.emplace_back("content-type", "video/mp4");
    response.headers.emplace_back("accept-ranges", "bytes");
    response.headers.emplace_back("content-length", std::to_string(selection.length));
    response.headers.emplace_back("cache-control", "no-store");
    response.headers.emplace_back("access-control-allow-origin", "*");
    if (partial) {
        response.headers.emplace_back("content-range", "bytes " + std::to_string(selection.start) + "-" +
                                                           std::to_string(selection.end) + "/" +
                                                           std::to_string(prepared.total));
    }
    FileRange body;
    body.turn = std::move(turn);
    body.file = std::move(prepared.file);
    body.start = selection.start;
    body.length = selection.length;
    response.file = std::move(body);
    return response;
}

// The whole request is one job on the blocking pool: the file work, the response, the release
// of the registry's lock (the response is built; its body goes out without the lock) and the
// first write, so that a request crosses to the pool and back once.
Task<PreviewResponse> serve_master(asio::thread_pool& pool, PreviewRegistry::Locked sessions, PreviewFileTurn turn,
                                   fs::path file, std::string path, std::optional<std::string> range,
                                   const FirstWrite& first_write) {
    if (path != "master.mp4") co_return text_error_response(400, kInvalidPath);

    auto answer = [file = std::move(file), range = std::move(range), sessions = std::move(sessions),
                   turn = std::move(turn), &first_write]() mutable {
        PreviewResponse response = master_response(prepare_master(file, range), std::move(turn));
        sessions.unlock();
        if (first_write) first_write(response);
        return response;
    };
    PreviewResponse response = co_await run_blocking(pool, std::move(answer));
    co_return response;
}

}  // namespace

Task<PreviewResponse> serve_preview_media(PreviewRegistry registry, std::string token, std::string path,
                                          std::optional<std::string> range, const FirstWrite& first_write) {
    // A turn at the files first (a job replacing or removing them holds them for a moment), then
    // the session: never the other way round, as such a job may clear the sessions meanwhile.
    // The turn is held for as long as the response keeps a file open.
    PreviewFileTurn turn = co_await registry.file_turn();
    // The read lock is held until the response is built, so a clear or a registration waits for
    // responses being prepared; it is released before the body goes out.
    auto sessions = co_await registry.read();
    const auto found = sessions->find(token);
    if (found == sessions->end()) co_return text_error_response(404, "Unknown preview session");
    const PreviewSession session = found->second;

    if (session.kind == PreviewKind::Master) {
        PreviewResponse response = co_await serve_master(registry.blocking_pool(), std::move(sessions), std::move(turn),
                                                         session.path, std::move(path), std::move(range), first_write);
        co_return response;
    }
    PreviewResponse response = co_await serve_hls(registry.blocking_pool(), session.path, std::move(path));
    co_return response;
}

}  // namespace tarvo
