// tarvo-headless: the back end with no window, for tests. It runs the same setup, state,
// dispatcher and events as the program.
//
// Standard input, one JSON object per line:   {"id": N, "cmd": "name", "args": {...}}
// Standard output, one JSON object per line, in the order things happen:
//   {"id": N, "ok": true, "value": ...}    {"id": N, "ok": false, "error": "text"}
//   {"event": "name", "payload": ...}
// Logs go to standard error. At the end of input the driver runs the exit clean-up, waits
// for the calls still running, and exits 0. SIGTERM, SIGINT and SIGHUP end it the same way, as
// they end the program's window.
//
// Options: --test-hooks (the "test:" commands of test_hooks.hpp), --exit-grace-ms N (how
// long the exit waits for a signalled recording), --threads N, --resource-dir PATH,
// --account-service URL (a stand-in account service on a loopback address; setup refuses
// any other), --browser record|fail (instead of the desktop's browser, the sign-in page is
// reported as the event "test-browser-opened" {"url": ...}, or refused with the text
// "no browser in this test").
#include "lib/app.hpp"
#include "logs_and_paths/logging.hpp"
#include "output_writer.hpp"
#include "test_hooks.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace {

using nlohmann::json;
using tarvo::driver::OutputWriter;

class DriverEventSink final : public tarvo::EventSink {
public:
    explicit DriverEventSink(OutputWriter& out) : out_(out) {}
    void emit(std::string name, std::string payload_json) override {
        out_.write_line(fmt::format("{{\"event\":{},\"payload\":{}}}", json(name).dump(), payload_json));
    }

private:
    OutputWriter& out_;
};

// Calls sent and not yet answered.
class PendingCalls {
public:
    void add() {
        std::lock_guard lock(mutex_);
        ++count_;
    }
    void done() {
        {
            std::lock_guard lock(mutex_);
            --count_;
        }
        idle_.notify_all();
    }
    bool wait_idle(std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return idle_.wait_for(lock, limit, [this] { return count_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    long count_ = 0;
};

// Deeper lines are refused before they are parsed. Copying and writing out a parsed value
// recurse once per level, so a line nesting a few thousand levels would overflow the stack and
// lose every later call. The dispatcher reads arguments to 128 levels; this leaves room above.
constexpr int kMaxLineDepth = 512;

// The deepest nesting of arrays and objects in the line, counted without parsing it (brackets
// inside strings do not count).
int nesting_depth(std::string_view line) {
    int depth = 0;
    int deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

// {"id":N,"ok":true,"value":...} or {"id":N,"ok":false,"error":...}: the answer's JSON goes
// out as it is, between a head and a tail.
void write_answer(OutputWriter& out, const json& id, tarvo::CommandAnswer answer) {
    std::string head = fmt::format("{{\"id\":{},\"ok\":{}", id.dump(), answer.ok ? "true,\"value\":" : "false,\"error\":");
    out.write_line(std::move(head), std::move(answer.json), "}");
}

struct Options {
    bool test_hooks = false;
    std::string browser;
    tarvo::SetupOptions setup;
};

bool parse_options(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (arg == "--test-hooks") {
            options.test_hooks = true;
        } else if (arg == "--exit-grace-ms") {
            const char* v = next();
            if (!v) return false;
            options.setup.recording_exit_grace = std::chrono::milliseconds(std::strtoll(v, nullptr, 10));
        } else if (arg == "--threads") {
            const char* v = next();
            if (!v) return false;
            options.setup.worker_threads = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
        } else if (arg == "--resource-dir") {
            const char* v = next();
            if (!v) return false;
            options.setup.resource_dir = v;
        } else if (arg == "--account-service") {
            const char* v = next();
            if (!v) return false;
            options.setup.account_service_for_tests = v;
        } else if (arg == "--browser") {
            const char* v = next();
            if (!v || (std::string_view(v) != "record" && std::string_view(v) != "fail")) return false;
            options.browser = v;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse_options(argc, argv, options)) {
        std::cerr << "usage: tarvo-headless [--test-hooks] [--exit-grace-ms N] [--threads N] [--resource-dir PATH]"
                     " [--account-service URL] [--browser record|fail]\n";
        return 2;
    }
    // Standard output carries the protocol only: it keeps the original descriptor, and
    // descriptor 1 (where the console log and anything else would write) becomes stderr.
    const int protocol_fd = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (protocol_fd < 0 || ::dup2(2, 1) < 0) {
        std::cerr << "tarvo-headless: cannot set up standard output\n";
        return 1;
    }
    // Taken by one thread that waits for them: blocked here, before any thread exists, so
    // that every thread inherits the mask (child processes start with an empty one).
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    // Left ignored when the driver was started ignoring it ("nohup"), as the program leaves it.
    struct sigaction hangup {};
    if (::sigaction(SIGHUP, nullptr, &hangup) != 0 || hangup.sa_handler != SIG_IGN) sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    tarvo::install_console_logger();
    auto log = tarvo::logger_for("tarvo_lib::headless");

    OutputWriter out(protocol_fd);
    options.setup.events = std::make_shared<DriverEventSink>(out);
    if (options.browser == "record") {
        options.setup.browser_for_tests = [&out](const std::string& url) -> tarvo::Status {
            out.write_line(fmt::format("{{\"event\":\"test-browser-opened\",\"payload\":{}}}", json{{"url", url}}.dump()));
            return tarvo::ok_status();
        };
    } else if (options.browser == "fail") {
        options.setup.browser_for_tests = [](const std::string&) -> tarvo::Status {
            return tarvo::AppError::other("no browser in this test");
        };
    }
    auto setup = tarvo::App::setup(options.setup);
    if (!setup.ok()) {
        std::cerr << "Failed to setup app: error encountered during setup hook: " << setup.error().display() << "\n";
        return 1;
    }
    std::unique_ptr<tarvo::App> app = std::move(setup).value();

    PendingCalls pending;
    // Held by whichever ends the driver: the end of input or a stop signal.
    std::mutex exiting;
    bool ended = false;
    std::thread([&] {
        int signal_number = 0;
        if (sigwait(&stop_signals, &signal_number) != 0) return;
        std::lock_guard lock(exiting);
        if (ended) return;
        log->info("Exit requested by signal {}; stopping running jobs", signal_number);
        app->exit_cleanup();
        if (!pending.wait_idle(std::chrono::seconds(60))) log->warn("calls still unanswered at exit");
        out.close();
        std::_Exit(0);
    }).detach();

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        // Parsing and dropping a value do not recurse; copying and writing one out do.
        json request = json::parse(line, nullptr, false);
        const bool too_deep = nesting_depth(line) > kMaxLineDepth;
        json id = nullptr;
        if (request.is_object() && request.contains("id") && (!too_deep || request["id"].is_primitive())) {
            id = request["id"];
        }
        auto reject = [&](std::string_view why) {
            write_answer(out, id, {false, json(fmt::format("invalid request line: {}", why)).dump()});
        };
        if (too_deep) {
            reject(fmt::format("nested deeper than {} levels", kMaxLineDepth));
            continue;
        }
        if (!request.is_object()) {
            reject("not a JSON object");
            continue;
        }
        if (!request.contains("cmd") || !request["cmd"].is_string()) {
            reject("\"cmd\" must be a string");
            continue;
        }
        std::string command = request["cmd"].get<std::string>();
        json args = request.contains("args") ? request["args"] : json::object();

        pending.add();
        tarvo::CommandReply reply = [&out, &pending, id](tarvo::CommandAnswer answer) {
            write_answer(out, id, std::move(answer));
            pending.done();
        };
        if (options.test_hooks && tarvo::driver::is_test_hook(command)) {
            tarvo::driver::run_test_hook(*app, command, args, std::move(reply));
        } else {
            app->invoke(command, args.dump(-1, ' ', false, json::error_handler_t::replace), std::move(reply));
        }
    }

    std::lock_guard lock(exiting);
    ended = true;
    app->exit_cleanup();
    if (!pending.wait_idle(std::chrono::seconds(60))) log->warn("calls still unanswered at exit");
    app.reset();
    out.close();
    return 0;
}
