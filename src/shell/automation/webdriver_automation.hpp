// Test build only: lets WebKitWebDriver drive the real window. The driver starts this program,
// and when its automation session asks for a web view it gets the window's own.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>

namespace tarvo::shell {

void enable_webdriver_automation(WebKitWebContext* context, WebKitWebView* view, std::function<void()> request_exit);

}  // namespace tarvo::shell
