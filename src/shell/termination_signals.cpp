#include "shell/termination_signals.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <csignal>
#include <utility>

namespace tarvo::shell {

namespace {

// Whether the process was started with `signal` ignored. A program started with "nohup" (or from
// a shell that ignores SIGHUP for it) is meant to outlive its terminal: taking SIGHUP over would
// end it when the terminal closes.
bool started_ignoring(int signal) {
    struct sigaction current {};
    return ::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

}  // namespace

// GLib's own handler only notes the signal; the sources run on the main thread when its context is
// iterated, so nothing here runs inside a signal handler.
TerminationSignals::TerminationSignals()
    : sigint_(g_unix_signal_add(SIGINT, on_signal, this)),
      sigterm_(g_unix_signal_add(SIGTERM, on_signal, this)),
      sighup_(started_ignoring(SIGHUP) ? 0 : g_unix_signal_add(SIGHUP, on_signal, this)) {}

TerminationSignals::~TerminationSignals() {
    if (pending_check_ != 0) g_source_remove(pending_check_);
    g_source_remove(sigint_);
    g_source_remove(sigterm_);
    if (sighup_ != 0) g_source_remove(sighup_);
}

void TerminationSignals::handle_with(std::function<void()> request_exit) {
    request_exit_ = std::move(request_exit);
    pending_check_ = g_idle_add(on_loop_running, this);
}

gboolean TerminationSignals::on_signal(gpointer self) {
    static_cast<TerminationSignals*>(self)->request();
    return G_SOURCE_CONTINUE;
}

gboolean TerminationSignals::on_loop_running(gpointer self) {
    auto* signals = static_cast<TerminationSignals*>(self);
    // Start-up may iterate the main context before the loop runs; the check waits for the loop.
    if (gtk_main_level() == 0) return G_SOURCE_CONTINUE;
    signals->pending_check_ = 0;
    if (signals->requested_) signals->request_exit_();
    return G_SOURCE_REMOVE;
}

void TerminationSignals::request() {
    // Before the loop runs the request waits for it: the program may not be set up yet, and
    // gtk_main_quit outside a running loop would be lost.
    if (!request_exit_ || gtk_main_level() == 0) {
        requested_ = true;
        return;
    }
    request_exit_();
}

}  // namespace tarvo::shell
