// Tool output is bytes; what reaches the user is UTF-8 text.
#pragma once

#include <string>
#include <string_view>

namespace tarvo {

// The bytes as UTF-8, each invalid sequence (its maximal invalid prefix, as the Unicode
// standard recommends) replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace tarvo
