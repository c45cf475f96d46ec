// The font file that stands for a font family the program names (text layers are drawn in
// "Segoe UI"): the file fontconfig matches for the family, its closest installed substitute
// when the family itself is not installed.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tarvo {

// The matched file, or none when fontconfig finds no font at all.
std::optional<std::filesystem::path> font_file_for_family(std::string_view family);

}  // namespace tarvo
