/*
 * Hands the program's own window to WebKit's automation. Automation is allowed on the context.
 * When a session starts, it gets the product name and version, and its requests for a new web view
 * are answered with the existing view. Closing that view calls request_exit. One Automation
 * record, shared by all three handlers, carries the view and the callback.
 */
#include "shell/automation/webdriver_automation.hpp"

#include "shell/app_config.hpp"

#include "shell/shell_log.hpp"

#include <string>

namespace tarvo::shell {

namespace {

struct Automation {
    WebKitWebView* view;
    std::function<void()> request_exit;
};

// Every request gets the same view, so a session drives the one window instead of opening others.
WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<Automation*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    shell_log()->info("WebDriver session started");
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, std::string(config::product_name).c_str());
    // These numbers are config::version, 0.1.11, given as its three parts.
    webkit_application_info_set_version(info, 0, 1, 11);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
}

void on_view_close(WebKitWebView*, gpointer data) { static_cast<Automation*>(data)->request_exit(); }

}  // namespace

void enable_webdriver_automation(WebKitWebContext* context, WebKitWebView* view, std::function<void()> request_exit) {
    auto* automation = new Automation{view, std::move(request_exit)};  // lives as long as the process
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), automation);
    g_signal_connect(view, "close", G_CALLBACK(on_view_close), automation);
}

}  // namespace tarvo::shell
