#include "shell/run.hpp"

#include "shell/app_config.hpp"
#include "shell/assets.hpp"
#include "shell/folder_dialog.hpp"
#include "shell/main_window.hpp"
#include "shell/termination_signals.hpp"
#include "shell/web_context.hpp"
#include "shell/window_event_sink.hpp"
#include "shell/window_icon.hpp"

#include "shell/shell_log.hpp"

#include <clocale>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>

namespace tarvo::shell {

namespace {

// The one exit path, whether the window is closed or the process is told to end: stop every
// job (blocking the main thread until the clean-up is done), then leave the main loop.
class ExitRequest {
public:
    explicit ExitRequest(App& app) : app_(app) {}
    void operator()() {
        if (exiting_) return;
        exiting_ = true;
        shell_log()->info("Exit requested; stopping running jobs");
        app_.exit_cleanup();
        gtk_main_quit();
    }

private:
    App& app_;
    bool exiting_ = false;
};

}  // namespace

int run(RunHooks hooks) {
    // First of all: from here on SIGINT, SIGTERM and SIGHUP never kill the process mid-way through
    // start-up.
    TerminationSignals signals;
    install_console_logger();

    if (!gtk_init_check(nullptr, nullptr)) {
        std::cerr << "Failed to start Tarvo: cannot open the display (DISPLAY or WAYLAND_DISPLAY)" << std::endl;
        return 1;
    }
    // GTK has set the whole of the user's locale. Texts and messages may follow it, numbers may
    // not: every number the program reads or writes (JSON, the database, tool arguments) is in
    // the "C" form, which a decimal point such as Pashto's "٫" would break in the C library.
    std::setlocale(LC_NUMERIC, "C");
    g_set_prgname(std::string(config::package_name).c_str());
    g_set_application_name(std::string(config::product_name).c_str());

    const AssetTable& assets = embedded_assets();
    set_default_window_icon(assets);
    WebKitWebContext* context = create_web_context(assets, default_web_storage_dirs());
    auto events = std::make_shared<WindowEventSink>();

    SetupOptions options;
    // Left empty: setup resolves the resource folder beside the executable itself.
    options.events = events;
    if (hooks.adjust_setup) hooks.adjust_setup(options);
    auto setup = App::setup(std::move(options));
    if (!setup) {
        std::cerr << "Failed to setup app: error encountered during setup hook: " << setup.error().display() << std::endl;
        g_object_unref(context);
        return 1;
    }
    std::unique_ptr<App> app = std::move(setup).value();
    ExitRequest request_exit(*app);

    std::unique_ptr<MainWindow> window;
    IpcRouter router(
        [&app](std::string_view command, std::string_view args, CommandReply reply) {
            app->invoke(command, args, std::move(reply));
        },
        [&window](DialogOptions dialog, CommandReply reply) {
            open_file_dialog(window->window(), std::move(dialog), std::move(reply));
        });

    MainWindow::Hooks window_hooks;
    window_hooks.ipc = [&](const IpcCall& call, CommandReply reply) {
        if (hooks.intercept && call.from_app_origin && hooks.intercept(call, reply, *events)) return;
        router.route(call, std::move(reply));
    };
    window_hooks.close_requested = [&request_exit] { request_exit(); };
    window_hooks.page_committed = [&router] { router.subscriptions().clear(); };
    window = std::make_unique<MainWindow>(context, std::move(window_hooks), hooks.controlled_by_automation);

    events->attach([&window, &router](const std::string& name, const std::string& payload) {
        if (router.subscriptions().wanted(name) && window->showing_app_page()) window->deliver_event(name, payload);
    });

    if (hooks.prepare) hooks.prepare(context, window->web_view(), [&request_exit] { request_exit(); });
    window->load_start_page();
    window->show();

    signals.handle_with([&request_exit] { request_exit(); });
    gtk_main();

    events->detach();
    window.reset();
    g_object_unref(context);
    app.reset();
    return 0;
}

}  // namespace tarvo::shell
