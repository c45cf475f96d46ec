// Brings the window's page back when the web view's own process is lost: it crashed (seen in the
// software GL driver of machines without a GPU), ran out of memory, or stopped answering (seen
// deadlocked in the media pipeline). The page is a view of the back end, so loading it again
// returns the user to what runs there, a recording included; a window left frozen would not.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <deque>
#include <functional>

namespace tarvo::shell {

class WebViewRecovery {
public:
    struct Limits {
        // How long the process may go without answering before it is ended and the page loaded again.
        std::chrono::seconds unresponsive_for;
        // The page is loaded again at once at most this many times within a minute; after that, once
        // a minute later, with an error in the log.
        int recoveries_per_minute;
    };

    // `show_page` loads the application's page; it is called on the main thread.
    WebViewRecovery(WebKitWebView* view, std::function<void()> show_page, Limits limits);
    ~WebViewRecovery();
    WebViewRecovery(const WebViewRecovery&) = delete;
    WebViewRecovery& operator=(const WebViewRecovery&) = delete;

private:
    static void on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
    static void on_responsiveness(GObject*, GParamSpec*, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, char* uri, GError* error, gpointer self);
    static gboolean on_unresponsive_too_long(gpointer self);
    static gboolean on_show_page(gpointer self);
    void stop_waiting();

    WebKitWebView* view_;
    std::function<void()> show_page_;
    Limits limits_;
    std::deque<std::chrono::steady_clock::time_point> recoveries_;
    guint unresponsive_timer_ = 0;
    guint show_page_source_ = 0;
    bool recovering_ = false;
};

}  // namespace tarvo::shell
