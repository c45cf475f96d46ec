// A private D-Bus session bus (dbus-run-session) with a stand-in desktop file manager that
// owns org.freedesktop.FileManager1 and records every ShowItems call, for the tests of
// revealing outputs. Header-only so that every test folder can use it.
#pragma once

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tarvo::testing {

// One recorded call; a call to any other method of the object is recorded with both fields left
// empty.
struct ShowItemsCall {
    std::vector<std::string> uris;
    std::string startup_id;
};

// A session bus of its own, alive as long as the object.
class PrivateSessionBus {
public:
    // With `file_manager`, a stand-in file manager is on the bus; without, nobody answers
    // for FileManager1.
    explicit PrivateSessionBus(bool file_manager = true) {
        // The pipe carries the bus address from the child; dup2 clears O_CLOEXEC on the new stdout
        // only, so after exec the shell keeps stdout while both original pipe ends close.
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            // A process group of its own lets stop_bus signal dbus-run-session, its daemon and the
            // sleep together through the negative pid.
            setpgid(0, 0);
            dup2(out[1], 1);
            // The shell prints the address as one line and then sleeps, so the session lasts at
            // most 600 s.
            execlp("dbus-run-session", "dbus-run-session", "--", "sh", "-c",
                   "echo \"$DBUS_SESSION_BUS_ADDRESS\"; exec sleep 600", static_cast<char*>(nullptr));
            // Reached only when exec fails; nothing is written, the read below sees end of file,
            // and the constructor throws.
            _exit(127);
        }
        ::close(out[1]);
        // Bytes are read one at a time up to the first newline or end of file; the newline is
        // dropped.
        std::string line;
        char c = 0;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
        ::close(out[0]);
        if (line.empty()) {
            // A constructor that throws never runs the destructor, so the child is stopped here.
            stop_bus();
            throw std::runtime_error("dbus-run-session gave no address");
        }
        address_ = line;
        if (file_manager) start_file_manager();
    }

    // The loop is quit and the thread joined before the bus is killed, so the thread closes its
    // connection while the bus still runs.
    ~PrivateSessionBus() {
        if (loop_) {
            g_main_loop_quit(loop_);
            thread_.join();
            g_main_loop_unref(loop_);
        }
        stop_bus();
    }

    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    const std::string& address() const { return address_; }

    // Waits until at least `count` calls arrived; returns all of them.
    std::vector<ShowItemsCall> wait_for_calls(std::size_t count,
                                              std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        // After `limit` it returns whatever arrived, possibly fewer than `count`, as a copy of the
        // recorded calls.
        changed_.wait_for(lock, limit, [&] { return calls_.size() >= count; });
        return calls_;
    }

private:
    static constexpr const char* kIntrospection =
        "<node><interface name='org.freedesktop.FileManager1'>"
        "<method name='ShowItems'><arg type='as' name='URIs' direction='in'/>"
        "<arg type='s' name='StartupId' direction='in'/></method>"
        "</interface></node>";

    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self_ptr) {
        auto* self = static_cast<PrivateSessionBus*>(self_ptr);
        ShowItemsCall call;
        if (g_strcmp0(method, "ShowItems") == 0) {
            GVariantIter* uris = nullptr;
            const gchar* startup = nullptr;
            // "&s" borrows the string from `parameters`, which lives only during this call; it is
            // copied into startup_id below.
            g_variant_get(parameters, "(as&s)", &uris, &startup);
            const gchar* uri = nullptr;
            while (g_variant_iter_next(uris, "&s", &uri)) call.uris.emplace_back(uri);
            g_variant_iter_free(uris);
            call.startup_id = startup;
        }
        {
            std::lock_guard lock(self->mutex_);
            self->calls_.push_back(std::move(call));
        }
        self->changed_.notify_all();
        // A null value sends an empty reply, matching ShowItems having no out arguments.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    void start_file_manager() {
        GMainContext* context = g_main_context_new();
        loop_ = g_main_loop_new(context, FALSE);
        std::mutex ready_mutex;
        std::condition_variable ready_changed;
        // Written only by the thread under ready_mutex; the caller waits until it leaves 0.
        int ready = 0;  // 1 serving, -1 failed
        // The lambda holds references to this function's locals; that holds because they are last
        // touched before the notify, and this function waits for it before returning.
        thread_ = std::thread([&, context] {
            // Made the thread's default context so the connection's method calls are dispatched by
            // loop_, which runs on this thread.
            g_main_context_push_thread_default(context);
            GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
                address_.c_str(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, nullptr);
            bool ok = connection != nullptr;
            GDBusNodeInfo* info = ok ? g_dbus_node_info_new_for_xml(kIntrospection, nullptr) : nullptr;
            if (ok) {
                // Static because the registration keeps a pointer to the vtable for as long as the
                // object is registered.
                static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
                ok = g_dbus_connection_register_object(connection, "/org/freedesktop/FileManager1",
                                                       info->interfaces[0], &vtable, this, nullptr, nullptr) != 0;
            }
            if (ok) {
                // Waits up to 5000 ms; only a missing reply counts as failure, whatever code
                // RequestName returns.
                GVariant* reply = g_dbus_connection_call_sync(
                    connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 0u), nullptr,
                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
                ok = reply != nullptr;
                if (reply) g_variant_unref(reply);
            }
            {
                std::lock_guard lock(ready_mutex);
                ready = ok ? 1 : -1;
            }
            ready_changed.notify_all();
            // Runs until the destructor quits the loop; on failure the thread goes straight to
            // cleanup and ends.
            if (ok) g_main_loop_run(loop_);
            if (info) g_dbus_node_info_unref(info);
            if (connection) {
                g_dbus_connection_close_sync(connection, nullptr, nullptr);
                g_object_unref(connection);
            }
            g_main_context_pop_thread_default(context);
            g_main_context_unref(context);
        });
        std::unique_lock lock(ready_mutex);
        ready_changed.wait(lock, [&] { return ready != 0; });
        if (ready < 0) {
            // The failed thread has already cleaned up and is ending, so joining it is quick.
            thread_.join();
            g_main_loop_unref(loop_);
            loop_ = nullptr;
            stop_bus();
            throw std::runtime_error("the stand-in file manager could not start");
        }
    }

    // pid_ is reset so a second call does nothing; waitpid reaps only dbus-run-session itself.
    void stop_bus() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

    pid_t pid_ = -1;
    std::string address_;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
    // Guards calls_; changed_ is notified after each call is added.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<ShowItemsCall> calls_;
};

}  // namespace tarvo::testing
