/*
 * Turns names typed by users into one file-name component and finds or claims a free name in a
 * folder. sanitize_file_name walks the name one UTF-8 code point at a time, collapsing reserved
 * runs and capping the length. numbered_file_name builds each candidate. unique_path only tests
 * candidates with lstat, while create_unique_dir and create_unique_file hand a creating callback
 * to claim_first_free. That function treats EEXIST as taken and moves to the next number, and
 * treats any other errno as a failure reported at the folder.
 */
#include "logs_and_paths/paths.hpp"

#include "model/ids.hpp"
#include "model/unicode.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>

namespace tarvo {
namespace {

constexpr int last_number = 9999;
// The cap is checked after a whole character is appended. When 79 bytes are already out, a 4-byte
// character still goes in, so the cut result can reach 83 bytes.
constexpr std::size_t max_name_bytes = 79;

bool is_reserved(char32_t c) {
    // This covers the C0 controls, DEL and the C1 controls.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    switch (c) {
        case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|': return true;
        default: return false;
    }
}

// "com1" and "Lpt9" are device names; "COM0", "COM10" and "CONSOLE" are not.
bool is_device_name(std::string_view stem) {
    std::string upper(stem);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
    return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
           upper[3] <= '9';
}

bool occupied(const std::filesystem::path& path) {
    struct stat st;
    // Any lstat failure, not only a missing entry, counts as a free name.
    return ::lstat(path.c_str(), &st) == 0;
}

std::string last_resort_name(std::string_view name, std::string_view extension) {
    return std::string(name) + "-" + new_token() + std::string(extension);
}

// Tries each candidate with `create` (which returns 0 or an errno) until one is claimed.
Result<std::filesystem::path> claim_first_free(const std::filesystem::path& folder, std::string_view name,
                                               std::string_view extension,
                                               const std::function<int(const std::filesystem::path&)>& create) {
    // Only EEXIST moves on. For example, EACCES on the bare "Name" stops at once with an error
    // naming the folder, not the candidate.
    for (int k = 1; k <= last_number; ++k) {
        const auto candidate = folder / numbered_file_name(name, k, extension);
        const int err = create(candidate);
        if (err == 0) return candidate;
        if (err != EEXIST) return AppError::io_errno_at(err, folder);
    }
    // A random name is taken only by a collision of 122 random bits; retry all the same.
    for (;;) {
        // This loop ends only when a name is claimed or the callback reports an error other than
        // EEXIST.
        const auto candidate = folder / last_resort_name(name, extension);
        const int err = create(candidate);
        if (err == 0) return candidate;
        if (err != EEXIST) return AppError::io_errno_at(err, folder);
    }
}

}  // namespace

std::string sanitize_file_name(std::string_view name) {
    std::string_view rest = trim_white_space(name);
    std::string out;
    // The flag makes a run such as "a<>:b" become "a_b" rather than "a___b".
    bool after_reserved = false;
    while (!rest.empty()) {
        const Utf8Char c = decode_utf8(rest);
        if (is_reserved(c.code_point)) {
            if (!after_reserved) out.push_back('_');
            after_reserved = true;
        } else {
            // An invalid byte stands for U+FFFD, so the name stays valid UTF-8.
            if (c.code_point == U'\uFFFD' && rest.substr(0, c.length) != "\xEF\xBF\xBD") out += "\xEF\xBF\xBD";
            else out.append(rest.substr(0, c.length));
            after_reserved = false;
        }
        rest.remove_prefix(c.length);
        // The cut comes before the final trim, so trailing spaces or dots exposed by the cut are
        // still removed.
        if (out.size() > max_name_bytes) break;
    }
    // "  ..Name. " becomes "Name", and a name of only dots and spaces becomes empty.
    const auto first = out.find_first_not_of(" .");
    if (first == std::string::npos) return {};
    out = out.substr(first, out.find_last_not_of(" .") - first + 1);
    // Only the part before the first dot is tested: "nul.txt" becomes "_nul.txt", while
    // "nulls.txt" is kept.
    if (is_device_name(std::string_view(out).substr(0, out.find('.')))) return "_" + out;
    return out;
}

std::string numbered_file_name(std::string_view name, int k, std::string_view extension) {
    std::string out(name);
    // For k = 2 and extension ".mp4", "Name" becomes "Name (2).mp4".
    if (k > 1) out += " (" + std::to_string(k) + ")";
    out += extension;
    return out;
}

std::filesystem::path unique_path(const std::filesystem::path& folder, std::string_view name) {
    for (int k = 1; k <= last_number; ++k) {
        auto candidate = folder / numbered_file_name(name, k);
        if (!occupied(candidate)) return candidate;
    }
    // The token name is returned without testing whether it is free.
    return folder / last_resort_name(name, {});
}

Result<std::filesystem::path> create_unique_dir(const std::filesystem::path& folder, std::string_view name) {
    return claim_first_free(folder, name, {}, [](const std::filesystem::path& p) {
        // mkdir also reports EEXIST when a file or a link of any kind stands at the path, so such
        // a name is skipped.
        return ::mkdir(p.c_str(), 0755) == 0 ? 0 : errno;
    });
}

Result<std::filesystem::path> create_unique_file(const std::filesystem::path& folder, std::string_view name,
                                                 std::string_view extension,
                                                 const std::vector<std::filesystem::path>& reserved) {
    return claim_first_free(folder, name, extension, [&reserved](const std::filesystem::path& p) {
        // A reserved candidate is reported as taken. The comparison is exact path equality, so
        // reserved entries must be spelled as folder / candidate name.
        if (std::find(reserved.begin(), reserved.end(), p) != reserved.end()) return EEXIST;
        // O_EXCL also refuses a symbolic link at the path, dangling or not.
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) return errno;
        ::close(fd);
        return 0;
    });
}

}  // namespace tarvo
