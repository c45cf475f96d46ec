#include "lib/commands/commands.hpp"

#include "platform/user_dirs.hpp"

#include <fmt/format.h>

namespace tarvo {

AppError not_built(std::string_view command) {
    return AppError::other(fmt::format("{} is not available in this build", command));
}

namespace commands {
namespace {

// A path as text; bytes that are not valid UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path) {
    const std::string& bytes = path.native();
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto c = static_cast<unsigned char>(bytes[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool valid = len != 0 && i + len <= bytes.size();
        for (std::size_t k = 1; valid && k < len; ++k) valid = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
        if (valid && len > 1) {
            // Overlong forms, surrogates and values past U+10FFFF are not UTF-8 either.
            unsigned cp = c & (0xFF >> (len + 1));
            for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
            static constexpr unsigned min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
            valid = cp >= min_for_len[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        if (valid) {
            out.append(bytes, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

}  // namespace

// Where new projects go unless the user picks another folder. Only computes the path: the
// folder is neither created nor checked (start_recording creates it).
CommandResult default_storage_location(const AppHandle&, const CommandArgs&) {
    auto documents = documents_dir();
    if (!documents) return AppError::other("unknown path");
    return json_string(path_text(*documents / "Tarvo Projects"));
}

}  // namespace commands
}  // namespace tarvo
