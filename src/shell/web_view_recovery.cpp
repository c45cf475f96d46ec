/*
 * Watches one web view and loads its page again when the view's process ends or stays unresponsive
 * too long. A termination schedules show_page on an idle source, or after 60 s once the per-minute
 * limit is reached. Lost responsiveness starts a timer that ends the process, which leads back to
 * the termination path. recovering_ is set when show_page runs and cleared by the next finished or
 * failed load, so only loads started by a recovery are logged. The object holds a reference to the
 * view and removes its handlers and sources when destroyed.
 */
#include "shell/web_view_recovery.hpp"

#include "shell/shell_log.hpp"

#include <string_view>

namespace tarvo::shell {

namespace {

// Any reason outside the three listed gets the generic word.
std::string_view describe(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
        case WEBKIT_WEB_PROCESS_CRASHED:
            return "crashed";
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
            return "ran out of memory";
        case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
            return "was ended after it stopped answering";
    }
    return "ended";
}

}  // namespace

WebViewRecovery::WebViewRecovery(WebKitWebView* view, std::function<void()> show_page, Limits limits)
    : view_(view), show_page_(std::move(show_page)), limits_(limits) {
    // The extra reference keeps the view alive until the destructor has disconnected the handlers
    // and released it.
    g_object_ref(view_);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_terminated), this);
    g_signal_connect(view_, "notify::is-web-process-responsive", G_CALLBACK(on_responsiveness), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
}

WebViewRecovery::~WebViewRecovery() {
    // The handlers go first so no signal reaches a half-destroyed object. Then the
    // unresponsiveness timer and any pending page load are removed, since both carry this pointer.
    g_signal_handlers_disconnect_by_data(view_, this);
    stop_waiting();
    if (show_page_source_) g_source_remove(show_page_source_);
    g_object_unref(view_);
}

void WebViewRecovery::on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
    auto* recovery = static_cast<WebViewRecovery*>(self);
    recovery->stop_waiting();
    recovery->recovering_ = false;
    // A reload already waiting, at once or after the 60 s pause, covers this termination too. It
    // is neither counted nor scheduled twice.
    if (recovery->show_page_source_) return;
    const auto now = std::chrono::steady_clock::now();
    auto& recent = recovery->recoveries_;
    while (!recent.empty() && now - recent.front() > std::chrono::minutes(1)) recent.pop_front();
    if (static_cast<int>(recent.size()) >= recovery->limits_.recoveries_per_minute) {
        // A page that cannot run would otherwise be started over and over.
        shell_log()->error("The window's web view process {} again ({} times within a minute); loading the page again in 60 s",
                           describe(reason), recent.size() + 1);
        // Clearing the times gives the page the full count again after the pause.
        recent.clear();
        recovery->show_page_source_ = g_timeout_add_seconds(60, on_show_page, recovery);
        return;
    }
    recent.push_back(now);
    shell_log()->warn("The window's web view process {}; loading the page again", describe(reason));
    // Out of the signal: the view is still tearing the old process down.
    recovery->show_page_source_ = g_idle_add(on_show_page, recovery);
}

gboolean WebViewRecovery::on_show_page(gpointer self) {
    auto* recovery = static_cast<WebViewRecovery*>(self);
    recovery->show_page_source_ = 0;
    // Marks the load that show_page starts, so on_load_changed and on_load_failed report only on
    // that load.
    recovery->recovering_ = true;
    recovery->show_page_();
    return G_SOURCE_REMOVE;
}

void WebViewRecovery::on_responsiveness(GObject*, GParamSpec*, gpointer self) {
    auto* recovery = static_cast<WebViewRecovery*>(self);
    if (webkit_web_view_get_is_web_process_responsive(recovery->view_)) {
        recovery->stop_waiting();
        return;
    }
    // Repeated not-responsive notices keep the first deadline; a responsive notice cancels it
    // above.
    if (recovery->unresponsive_timer_) return;
    recovery->unresponsive_timer_ = g_timeout_add_seconds(
        static_cast<guint>(recovery->limits_.unresponsive_for.count()), on_unresponsive_too_long, recovery);
}

gboolean WebViewRecovery::on_unresponsive_too_long(gpointer self) {
    auto* recovery = static_cast<WebViewRecovery*>(self);
    recovery->unresponsive_timer_ = 0;
    // Checked again when the timer fires: a process that answers by then is left running.
    if (webkit_web_view_get_is_web_process_responsive(recovery->view_)) return G_SOURCE_REMOVE;
    shell_log()->warn("The window's web view process has not answered for {} s; ending it",
                      recovery->limits_.unresponsive_for.count());
    // Ends the process at once; "web-process-terminated" follows and loads the page again.
    webkit_web_view_terminate_web_process(recovery->view_);
    return G_SOURCE_REMOVE;
}

void WebViewRecovery::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto* recovery = static_cast<WebViewRecovery*>(self);
    // Only the finish of a load started by a recovery is logged; ordinary navigations pass through
    // untouched.
    if (event != WEBKIT_LOAD_FINISHED || !recovery->recovering_) return;
    recovery->recovering_ = false;
    shell_log()->info("The window's page is shown again");
}

gboolean WebViewRecovery::on_load_failed(WebKitWebView*, WebKitLoadEvent, char*, GError* error, gpointer self) {
    auto* recovery = static_cast<WebViewRecovery*>(self);
    // A load cancelled by the next one is no failure.
    if (recovery->recovering_ && !g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) {
        // Its LOAD_FINISHED follows; the page is not shown.
        recovery->recovering_ = false;
        shell_log()->error("The window's page could not be loaded again: {}", error ? error->message : "unknown error");
    }
    // FALSE leaves the failure to the view's other handlers and its default handling.
    return FALSE;
}

void WebViewRecovery::stop_waiting() {
    // Removing the source and zeroing the id makes the call harmless when no timer runs; the
    // destructor and on_terminated call it either way.
    if (unresponsive_timer_) g_source_remove(unresponsive_timer_);
    unresponsive_timer_ = 0;
}

}  // namespace tarvo::shell
