// Showing a file in the desktop's file manager, as "explorer.exe /select," does on Windows:
// the file manager's org.freedesktop.FileManager1.ShowItems on the session bus, with the
// file's URI, and where no file manager answers there, xdg-open on the file's folder. No
// shell is involved: the path travels as one D-Bus string or one program argument.
#pragma once

#include "model/app_error.hpp"

#include <filesystem>

namespace tarvo {

// Asks for the file to be shown and returns without waiting for any window. Blocks for the
// D-Bus round trip (at most a few seconds when a file manager is being started). Io when
// neither way could be started.
Status reveal_file(const std::filesystem::path& file);

}  // namespace tarvo
