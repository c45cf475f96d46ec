// The user's own key for the fingerprints of the files the program writes. A fingerprint
// anyone can compute from a file's bytes can be written into a handed-over project.db for any
// file whose content its author knows (a file they sent, a public sample); one keyed with this
// secret, which never leaves the user's data folder, can only have been recorded by the
// program for this user.
#pragma once

#include <optional>
#include <string>

namespace tarvo {

// The key: 32 random bytes kept as hex text in "tarvo/file-key" of the user's data folder
// ($XDG_DATA_HOME, else ~/.local/share), readable by the user only; made on first use (two
// programs starting at once agree on one). None when there is no home or the key can be
// neither read nor made there: nothing is then recognised by its content.
std::optional<std::string> user_file_key();

}  // namespace tarvo
