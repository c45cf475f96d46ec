// Hands a web address to the user's default browser, the desktop's way (GIO: the handler
// registered for the address's scheme). Returns once the browser has been started or the
// desktop has refused; blocks the calling thread meanwhile.
#pragma once

#include "model/app_error.hpp"

#include <string>

namespace tarvo {

// A failure is `Other` with the desktop's own text.
Status open_in_browser(const std::string& url);

}  // namespace tarvo
