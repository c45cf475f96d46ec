#include "shell/main_window.hpp"

#include "shell/app_config.hpp"
#include "shell/bridge_script.hpp"
#include "shell/software_rendering.hpp"
#include "shell/web_context.hpp"

#include "shell/shell_log.hpp"

#include <atomic>
#include <memory>

namespace tarvo::shell {

namespace {

// One call's way back to the page. The back end may answer from any thread; the answer is
// handed to the page on the main thread. A call dropped without an answer still settles the
// page's promise, so nothing on the page waits forever.
//
// The answer travels as the text of the reply's message, never as a JavaScript value: a value
// would have to be made in the engine's shared context, which it lets go after a few idle seconds
// and replaces, while an answer may come long after its call (an edit waiting for another
// program's lock on the database). Nothing of the engine's is kept here but the reply itself,
// and it is let go exactly once, on the main thread.
class PendingReply {
public:
    explicit PendingReply(WebKitScriptMessageReply* reply) : reply_(webkit_script_message_reply_ref(reply)) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    ~PendingReply() {
        if (WebKitScriptMessageReply* reply = reply_.exchange(nullptr)) {
            send(reply, error_answer("The command ended without an answer"));
        }
    }

    void answer(CommandAnswer answer) {
        if (WebKitScriptMessageReply* reply = reply_.exchange(nullptr)) send(reply, std::move(answer));
    }

private:
    struct Delivery {
        WebKitScriptMessageReply* reply;
        CommandAnswer answer;
    };

    // The answer goes to the page as one JSON text: {"ok":true,"value":...} or {"ok":false,"error":"..."}.
    // The back end's JSON is placed as it is, so key order and numbers stay exact.
    static void send(WebKitScriptMessageReply* reply, CommandAnswer answer) {
        auto* delivery = new Delivery{reply, std::move(answer)};
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* d = static_cast<Delivery*>(data);
                const std::string& value = d->answer.json.empty() ? std::string("null") : d->answer.json;
                std::string envelope = d->answer.ok ? "{\"ok\":true,\"value\":" + value + "}"
                                                    : "{\"ok\":false,\"error\":" + value + "}";
                webkit_script_message_reply_return_error_message(d->reply, envelope.c_str());
                return G_SOURCE_REMOVE;
            },
            delivery,
            [](gpointer data) {
                auto* d = static_cast<Delivery*>(data);
                webkit_script_message_reply_unref(d->reply);
                delete d;
            });
    }

    std::atomic<WebKitScriptMessageReply*> reply_;
};

std::string string_property(JSCValue* object, const char* name, bool& ok) {
    JSCValue* value = jsc_value_object_get_property(object, name);
    std::string text;
    if (value && jsc_value_is_string(value)) {
        char* chars = jsc_value_to_string(value);
        text = chars ? chars : "";
        g_free(chars);
    } else {
        ok = false;
    }
    if (value) g_object_unref(value);
    return text;
}

}  // namespace

MainWindow::MainWindow(WebKitWebContext* context, Hooks hooks, bool controlled_by_automation) : hooks_(std::move(hooks)) {
    const auto& cfg = config::main_window;

    content_ = webkit_user_content_manager_new();
    std::string bridge(bridge_script());
    WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, bridge_channel, nullptr);
    std::string signal = std::string("script-message-with-reply-received::") + bridge_channel;
    g_signal_connect(content_, signal.c_str(), G_CALLBACK(on_script_message), this);

    WebKitSettings* settings = webkit_settings_new();
#ifndef NDEBUG
    webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // Without a GPU, compositing blends the whole window on the processor for every change shown (an
    // export's percentage, a button's state): painting the changed box alone costs a fraction of it.
    // With a GPU the window stays composited (the video drawn by the GPU, no tearing).
    if (only_software_rendering()) {
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    // The clip preview plays with sound without a click first, as the front end expects.
    WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);

    web_view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW,
                                             "web-context", context,
                                             "user-content-manager", content_,
                                             "settings", settings,
                                             "website-policies", policies,
                                             "is-controlled-by-automation", controlled_by_automation ? TRUE : FALSE,
                                             nullptr));
    g_object_unref(settings);
    g_object_unref(policies);
    GdkRGBA background{cfg.background_red, cfg.background_green, cfg.background_blue, 1.0};
    webkit_web_view_set_background_color(web_view_, &background);
    g_signal_connect(web_view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(web_view_, "create", G_CALLBACK(on_create), this);
    g_signal_connect(web_view_, "load-changed", G_CALLBACK(on_load_changed), this);
    recovery_ = std::make_unique<WebViewRecovery>(
        web_view_, [this] { load_start_page(); },
        WebViewRecovery::Limits{std::chrono::seconds(config::unresponsive_page_limit_seconds),
                                config::page_recoveries_per_minute});

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    g_object_ref_sink(window_);
    gtk_window_set_title(window_, std::string(cfg.title).c_str());
    gtk_window_set_default_size(window_, cfg.width, cfg.height);
    GdkGeometry limits{};
    limits.min_width = cfg.min_width;
    limits.min_height = cfg.min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &limits, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(window_, TRUE);
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "window { background-color: #0b0b0c; }", -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(web_view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete_event), this);
}

MainWindow::~MainWindow() {
    recovery_.reset();
    g_signal_handlers_disconnect_by_data(content_, this);
    g_signal_handlers_disconnect_by_data(web_view_, this);
    g_signal_handlers_disconnect_by_data(window_, this);
    webkit_user_content_manager_unregister_script_message_handler(content_, bridge_channel);
    gtk_widget_destroy(GTK_WIDGET(window_));
    g_object_unref(window_);
    g_object_unref(content_);
}

void MainWindow::load_start_page() { webkit_web_view_load_uri(web_view_, std::string(config::start_page).c_str()); }

void MainWindow::show() { gtk_widget_show_all(GTK_WIDGET(window_)); }

bool MainWindow::showing_app_page() const { return is_app_uri(webkit_web_view_get_uri(web_view_)); }

void MainWindow::deliver_event(const std::string& name, const std::string& payload_json) {
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&arguments, "{sv}", "name", g_variant_new_string(name.c_str()));
    g_variant_builder_add(&arguments, "{sv}", "payload", g_variant_new_string(payload_json.c_str()));
    // Held and dropped here: WebKitGTK (2.50) reads a floating argument but never takes it,
    // which kept every event's arguments in memory for the rest of the run.
    GVariant* held = g_variant_ref_sink(g_variant_builder_end(&arguments));
    webkit_web_view_call_async_javascript_function(
        web_view_, "window.__tarvoDeliverEvent(name, payload);", -1, held, nullptr,
        nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer) {
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
            if (value) g_object_unref(value);
            if (error) {
                shell_log()->debug("event not delivered to the page: {}", error->message);
                g_error_free(error);
            }
        },
        nullptr);
    g_variant_unref(held);
}

gboolean MainWindow::on_delete_event(GtkWidget*, GdkEvent*, gpointer self) {
    auto* window = static_cast<MainWindow*>(self);
    if (window->hooks_.close_requested) window->hooks_.close_requested();
    // The window goes away with the process, after the exit clean-up.
    return TRUE;
}

gboolean MainWindow::on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                       gpointer self) {
    auto* window = static_cast<MainWindow*>(self);
    if (!jsc_value_is_object(message)) {
        webkit_script_message_reply_return_error_message(reply, "Malformed message from the page");
        return TRUE;
    }
    bool well_formed = true;
    IpcCall call;
    call.command = string_property(message, "command", well_formed);
    call.args_json = string_property(message, "args", well_formed);
    if (!well_formed) {
        webkit_script_message_reply_return_error_message(reply, "Malformed message from the page");
        return TRUE;
    }
    call.window_label = std::string(config::main_window.label);
    call.from_app_origin = window->showing_app_page();

    auto pending = std::make_shared<PendingReply>(reply);
    window->hooks_.ipc(call, [pending](CommandAnswer answer) { pending->answer(std::move(answer)); });
    return TRUE;
}

gboolean MainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer) {
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (is_app_uri(uri)) {
                webkit_policy_decision_use(decision);
            } else {
                // A link, a dropped file or a script must never replace the application.
                shell_log()->warn("Refused navigation to {}", uri ? uri : "(none)");
                webkit_policy_decision_ignore(decision);
            }
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            webkit_policy_decision_ignore(decision);
            return TRUE;
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
            if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
                webkit_policy_decision_ignore(decision);  // never a download
                return TRUE;
            }
            return FALSE;
    }
    return FALSE;
}

GtkWidget* MainWindow::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void MainWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto* window = static_cast<MainWindow*>(self);
    if (event == WEBKIT_LOAD_COMMITTED && window->hooks_.page_committed) window->hooks_.page_committed();
}

}  // namespace tarvo::shell
