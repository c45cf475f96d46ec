// The test build of the program (build/tarvo-e2e): the same start-up as the shipped program,
// plus WebDriver automation and two test-only commands: one pushes events from a back-end
// thread, so that tests can check what reaches the page; one answers the next folder picker,
// which is a native dialog out of WebDriver's reach. Arguments from the driver are ignored.
//
// Two variables point the account at stand-ins: TARVO_E2E_ACCOUNT_SERVICE, the address of a
// stand-in account service (setup refuses any but a loopback one), and TARVO_E2E_BROWSER_LOG,
// a file to which each sign-in page is appended as a line instead of opening a browser.
#include "shell/automation/webdriver_automation.hpp"
#include "shell/folder_dialog.hpp"
#include "shell/run.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <string>
#include <thread>

namespace {

// "e2e_emit_events" with {"events": [{"name": "...", "payloadJson": "..."}]}: emits them in
// order from a thread that is not the main thread, then answers null.
bool emit_test_events(const tarvo::shell::IpcCall& call, tarvo::CommandReply& reply, tarvo::EventSink& sink) {
    if (call.command != "e2e_emit_events") return false;
    auto args = nlohmann::json::parse(call.args_json, nullptr, false);
    if (!args.is_object() || !args.contains("events") || !args["events"].is_array()) {
        reply(tarvo::shell::error_answer("e2e_emit_events needs an events array"));
        return true;
    }
    std::vector<std::pair<std::string, std::string>> events;
    for (const auto& event : args["events"]) {
        events.emplace_back(event.value("name", ""), event.value("payloadJson", "null"));
    }
    std::thread([events = std::move(events), reply = std::move(reply), &sink]() {
        for (const auto& [name, payload] : events) sink.emit(name, payload);
        reply(tarvo::CommandAnswer{true, "null"});
    }).detach();
    return true;
}

// The paths queued by "e2e_answer_dialog" {"path": "..."}, answered in order by the next
// pickers the page opens instead of showing the native one. Calls reach the hooks on the main
// thread only, so the queue needs no lock. With nothing queued the real picker shows.
std::deque<std::string> queued_dialog_answers;

bool answer_dialog(const tarvo::shell::IpcCall& call, tarvo::CommandReply& reply) {
    if (call.command == "e2e_answer_dialog") {
        auto args = nlohmann::json::parse(call.args_json, nullptr, false);
        if (!args.is_object() || !args.contains("path") || !args["path"].is_string()) {
            reply(tarvo::shell::error_answer("e2e_answer_dialog needs a path"));
            return true;
        }
        queued_dialog_answers.push_back(args["path"].get<std::string>());
        reply(tarvo::CommandAnswer{true, "null"});
        return true;
    }
    if (call.command != "plugin:dialog|open" || queued_dialog_answers.empty()) return false;
    const auto args = nlohmann::json::parse(call.args_json, nullptr, false);
    bool multiple = false;
    if (args.is_object() && args.contains("options") && args.at("options").is_object()) {
        const auto& options = args.at("options");
        multiple = options.contains("multiple") && options.at("multiple").is_boolean() && options.at("multiple").get<bool>();
    }
    std::vector<std::string> paths{queued_dialog_answers.front()};
    queued_dialog_answers.pop_front();
    reply(tarvo::CommandAnswer{true, tarvo::shell::dialog_answer_json(paths, multiple)});
    return true;
}

void use_account_stand_ins(tarvo::SetupOptions& options) {
    if (const char* service = std::getenv("TARVO_E2E_ACCOUNT_SERVICE"); service && *service) {
        options.account_service_for_tests = service;
    }
    if (const char* log = std::getenv("TARVO_E2E_BROWSER_LOG"); log && *log) {
        options.browser_for_tests = [path = std::string(log)](const std::string& url) -> tarvo::Status {
            std::ofstream out(path, std::ios::app);
            out << url << "\n";
            if (!out.flush()) return tarvo::AppError::other("the test's browser log cannot be written");
            return tarvo::ok_status();
        };
    }
}

}  // namespace

int main() {
    tarvo::shell::RunHooks hooks;
    hooks.controlled_by_automation = true;
    hooks.prepare = [](WebKitWebContext* context, WebKitWebView* view, std::function<void()> request_exit) {
        tarvo::shell::enable_webdriver_automation(context, view, std::move(request_exit));
    };
    hooks.adjust_setup = use_account_stand_ins;
    hooks.intercept = [](const tarvo::shell::IpcCall& call, tarvo::CommandReply& reply, tarvo::EventSink& sink) {
        return emit_test_events(call, reply, sink) || answer_dialog(call, reply);
    };
    return tarvo::shell::run(std::move(hooks));
}
