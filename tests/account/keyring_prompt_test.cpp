// A locked keyring whose unlock prompt nobody answers, against the real gnome-keyring and its
// real prompter on a private X display: the account command waits, the rest of the program
// does not, and closing the program ends the wait.
#include "account/saved_account.hpp"
#include "account/support/default_keyring.hpp"
#include "lib/app.hpp"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <csignal>
#include <cstdlib>
#include <future>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tarvo {
namespace {

using namespace std::chrono_literals;

// An X server of its own, so that the keyring's prompter can show its dialog.
class PrivateDisplay {
public:
    PrivateDisplay() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            std::string fd = std::to_string(fds[1]);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "800x600x24", "-nolisten", "tcp",
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        // The pipe stays open while the server runs: it may write to it again.
        pipe_ = fds[0];
        char buffer[16] = {};
        ssize_t n = ::read(pipe_, buffer, sizeof buffer - 1);
        while (n > 0 && (buffer[n - 1] == '\n')) buffer[--n] = '\0';
        if (n > 0) display_ = std::string(":") + buffer;
    }
    ~PrivateDisplay() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (pipe_ >= 0) ::close(pipe_);
    }
    const std::string& name() const { return display_; }

private:
    pid_t pid_ = -1;
    int pipe_ = -1;
    std::string display_;
};

GDBusConnection* session_bus() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
    }
    return bus;
}

// Services that the session bus starts from now on (the prompter) see this display.
bool export_display(const std::string& display) {
    GDBusConnection* bus = session_bus();
    if (!bus) return false;
    GVariantBuilder environment;
    g_variant_builder_init(&environment, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&environment, "{ss}", "DISPLAY", display.c_str());
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "UpdateActivationEnvironment",
                                                  g_variant_new("(a{ss})", &environment), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return false;
    }
    g_variant_unref(reply);
    return true;
}

bool prompter_running() {
    GDBusConnection* bus = session_bus();
    if (!bus) return false;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", "org.gnome.keyring.SystemPrompter"),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    g_object_unref(bus);
    if (!reply) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

// Sends one command and hands back its answer when it comes.
std::future<CommandAnswer> call(App& app, std::string_view command) {
    auto promise = std::make_shared<std::promise<CommandAnswer>>();
    auto future = promise->get_future();
    app.invoke(command, "{}", [promise](CommandAnswer answer) { promise->set_value(std::move(answer)); });
    return future;
}

TEST(KeyringPrompt, AnUnansweredUnlockPromptHoldsUpNoOtherCommandNorTheExit) {
    ASSERT_TRUE(std::getenv("TARVO_TEST_KEYRING")) << "run through tests/support/keyring-session.sh (ctest does)";
    PrivateDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb could not be started";
    ASSERT_TRUE(export_display(display.name()));

    ASSERT_TRUE(secret_service_credentials()->save_account("locked-away").ok());
    testing::lock_default_collection();

    // One worker thread: a credential call that blocked it would stop every other command.
    SetupOptions options;
    options.worker_threads = 1;
    options.account_service_for_tests = "http://127.0.0.1:9";
    options.browser_for_tests = [](const std::string&) { return ok_status(); };
    auto setup = App::setup(std::move(options));
    ASSERT_TRUE(setup.ok()) << setup.error().display();
    std::unique_ptr<App> app = std::move(setup).value();

    // The status reads the token; the keyring asks to be unlocked, and its prompter comes up
    // on the display, where nobody answers it. The prompter is a program D-Bus starts: on a busy
    // machine that took more than 20 s.
    auto status = call(*app, "account_status");
    for (int i = 0; i < 900 && !prompter_running(); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(prompter_running()) << "no unlock prompt was shown";
    std::this_thread::sleep_for(500ms);

    // Meanwhile other commands are answered, on the runtime's one worker thread.
    auto other = call(*app, "cancel_manual_clip");
    ASSERT_EQ(other.wait_for(10s), std::future_status::ready) << "another command waited for the keyring's prompt";
    EXPECT_EQ(status.wait_for(0s), std::future_status::timeout) << "the prompt was answered";

    // The program closes: the wait ends instead of holding up the exit.
    auto closing = std::async(std::launch::async, [&app] {
        app->exit_cleanup();
        app.reset();
    });
    ASSERT_EQ(closing.wait_for(30s), std::future_status::ready) << "the exit waits for the keyring's prompt";
    closing.get();
}

}  // namespace
}  // namespace tarvo
