// Random identifiers: every record id is a version-4 UUID in hyphenated lower-case text;
// preview tokens and unique-name suffixes are one written as 32 lower-case hex digits.
#pragma once

#include <string>

namespace tarvo {

// "1b4e28ba-2fa1-41d2-883f-0016d3cca427"
std::string new_uuid();
// "1b4e28ba2fa141d2883f0016d3cca427"
std::string new_token();

}  // namespace tarvo
