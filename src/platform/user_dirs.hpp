// The user's home and Documents folders, the XDG way.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tarvo {

// $HOME when set and not empty, else the home folder of the user's account entry.
std::optional<std::filesystem::path> home_dir();

// The Documents folder: XDG_DOCUMENTS_DIR from "user-dirs.dirs" under $XDG_CONFIG_HOME
// (default ~/.config), read afresh on every call so that a moved folder is followed at once;
// "$HOME/Documents" when the file does not name one. Nothing when there is no home.
std::optional<std::filesystem::path> documents_dir();

// The value of XDG_DOCUMENTS_DIR in the text of a "user-dirs.dirs" file, resolved against
// `home`; nothing when the text does not set it in a usable form.
std::optional<std::filesystem::path> parse_user_documents_dir(std::string_view text, const std::filesystem::path& home);

}  // namespace tarvo
