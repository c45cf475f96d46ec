/*
 * Keeps one random per-user key in a file under the data folder. user_file_key() finds the folder
 * and reads the key; only when none is readable does it create the folder, write a key with
 * make_key() and read the file back, so the value returned is whichever key is on disk. The result
 * is cached under a mutex for the life of the process.
 */
#include "platform/file_key.hpp"

#include "platform/user_dirs.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace tarvo {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kKeyBytes = 32;

std::optional<fs::path> key_folder() {
    // Only an absolute XDG_DATA_HOME counts; a relative or empty value falls back to the home
    // folder.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/') return fs::path(data) / "tarvo";
    const std::optional<fs::path> home = home_dir();
    if (!home) return std::nullopt;
    return *home / ".local" / "share" / "tarvo";
}

bool is_key_text(const std::string& text) {
    if (text.size() != 2 * kKeyBytes) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::optional<std::string> read_key(const fs::path& file) {
    // O_NOFOLLOW refuses a symbolic link at the key path, and O_NONBLOCK keeps a FIFO there from
    // blocking the open.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // Room for the 64 hex digits and one trailing newline; reading stops once the buffer is full.
    std::array<char, 2 * kKeyBytes + 1> buffer{};
    std::size_t got = 0;
    while (got < buffer.size()) {
        const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    std::string text(buffer.data(), got);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!is_key_text(text)) return std::nullopt;
    return text;
}

// Writes a new key beside `file` and links it in place only when no key is there yet: a
// program that lost the race reads the winner's.
void make_key(const fs::path& file) {
    std::array<unsigned char, kKeyBytes> bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        got += static_cast<std::size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char b : bytes) {
        text += kHex[b >> 4];
        text += kHex[b & 0xF];
    }
    text += '\n';
    // The draft is named by process id, so programs racing here write separate files. link() fails
    // when the key already exists, so an existing key is never replaced, and the draft is removed
    // either way.
    const fs::path draft = file.parent_path() / (".file-key-" + std::to_string(::getpid()));
    const int fd = ::open(draft.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (written) (void)::link(draft.c_str(), file.c_str());
    ::unlink(draft.c_str());
}

}  // namespace

std::optional<std::string> user_file_key() {
    static std::mutex mutex;
    static std::optional<std::string> key;
    const std::lock_guard lock(mutex);
    if (key) return key;
    const std::optional<fs::path> folder = key_folder();
    if (!folder) return std::nullopt;
    const fs::path file = *folder / "file-key";
    // Only a successful read is kept: after a failure, key holds nothing and the next call tries
    // again.
    key = read_key(file);
    if (key) return key;
    std::error_code ec;
    fs::create_directories(*folder, ec);
    // The folder is narrowed to owner-only access even when it already existed.
    if (!ec) fs::permissions(*folder, fs::perms::owner_all, fs::perm_options::replace, ec);
    make_key(file);
    key = read_key(file);
    return key;
}

}  // namespace tarvo
