// Answers to preview media requests, independent of the HTTP library: the handler builds a
// plain response (status, ordered headers, and either bytes in memory or a byte range of an open
// file) and the HTTP layer writes it.
#pragma once

#include "preview/preview_server.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvo {

// An owned file descriptor, closed on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    ~UniqueFd();
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// `length` bytes of an open file, from `start`; the descriptor is already positioned at `start`.
struct FileRange {
    PreviewFileTurn turn;  // let go of after the file is closed
    UniqueFd file;
    std::uint64_t start = 0;
    std::uint64_t length = 0;
};

struct PreviewResponse {
    unsigned status = 200;
    // Names in lower case, in the order they are sent. The HTTP layer adds "content-length" for
    // an in-memory body; a file body carries its own.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<FileRange> file;  // when set, the body is streamed from it
};

PreviewResponse text_error_response(unsigned status, std::string_view message);

// The HTTP layer's first write of a response (its head and what the socket takes of its body at
// once, without waiting), called on the blocking-pool thread that built the response, once the
// registry's lock is released. Responses built without file work are not handed to it.
using FirstWrite = std::function<void(const PreviewResponse&)>;

// Serves one GET or HEAD (the caller drops the body for HEAD). `token` and `path` are the
// route's percent-decoded parameters; `range` is the request's first "range" header, if any.
// Never fails: every failure is a response.
Task<PreviewResponse> serve_preview_media(PreviewRegistry registry, std::string token, std::string path,
                                          std::optional<std::string> range, const FirstWrite& first_write = {});

// ---- the pure rules, exposed for the HTTP layer and for tests ----

struct RangeSelection {
    enum class Kind { Whole, Partial, Unsatisfiable };
    Kind kind = Kind::Whole;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t length = 0;
};

// The byte range a "range" header selects in a file of `total` bytes. Only the first range of a
// list counts; anything malformed means the whole file.
RangeSelection select_byte_range(std::optional<std::string_view> header, std::uint64_t total);

// A relative path of plain names whose last name ends in ".ts" or ".m3u8".
bool is_valid_hls_path(std::string_view path);

// The media type of a file by its extension ("application/octet-stream" when unknown).
std::string_view guess_mime_type(const std::filesystem::path& file);

}  // namespace tarvo
