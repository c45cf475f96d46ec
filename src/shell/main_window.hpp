// The window "main": a GTK window holding the web view that shows the embedded front end,
// with the page's bridge injected, IPC answered only for the application's own origin, and
// navigation or new windows to any other origin refused.
#pragma once

#include "lib/app.hpp"
#include "shell/ipc_router.hpp"
#include "shell/web_view_recovery.hpp"

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>

namespace tarvo::shell {

class MainWindow {
public:
    struct Hooks {
        // A call from the page, on the main thread; the reply may be called from any thread.
        std::function<void(const IpcCall&, CommandReply)> ipc;
        // The user asked to close the window (or the process was asked to end).
        std::function<void()> close_requested;
        // A new page was committed: its subscriptions start empty.
        std::function<void()> page_committed;
    };

    // `controlled_by_automation` is for the test build only: a web view that WebDriver may drive.
    MainWindow(WebKitWebContext* context, Hooks hooks, bool controlled_by_automation);
    ~MainWindow();
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    void load_start_page();
    void show();

    // Calls the page's event entry with the name and the payload JSON as arguments. Main thread.
    void deliver_event(const std::string& name, const std::string& payload_json);
    bool showing_app_page() const;

    GtkWindow* window() const { return window_; }
    WebKitWebView* web_view() const { return web_view_; }

private:
    static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);

    Hooks hooks_;
    GtkWindow* window_ = nullptr;
    WebKitWebView* web_view_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    std::unique_ptr<WebViewRecovery> recovery_;
};

}  // namespace tarvo::shell
