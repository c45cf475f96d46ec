// SIGINT, SIGTERM and SIGHUP (the terminal that started the program closing), taken over at the
// very start of the program: a signal at any moment of start-up asks for the same clean exit as
// one sent to a running window. SIGHUP stays ignored when the program was started ignoring it
// ("nohup"): the user asked for it to outlive the terminal.
#pragma once

#include <glib.h>

#include <functional>

namespace tarvo::shell {

class TerminationSignals {
public:
    // Takes the signals over; from now on none of them ends the process by its default action.
    TerminationSignals();
    ~TerminationSignals();
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    // Called on the main thread just before the main loop runs: every signal from then on calls
    // `request_exit` inside the loop, and a signal that came during start-up does so as soon as the
    // loop runs (the exit's clean-up needs the program set up, and leaving needs a running loop).
    void handle_with(std::function<void()> request_exit);

private:
    static gboolean on_signal(gpointer self);
    static gboolean on_loop_running(gpointer self);
    void request();

    guint sigint_ = 0;
    guint sigterm_ = 0;
    guint sighup_ = 0;
    guint pending_check_ = 0;
    bool requested_ = false;
    std::function<void()> request_exit_;
};

}  // namespace tarvo::shell
