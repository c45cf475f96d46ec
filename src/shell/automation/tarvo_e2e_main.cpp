// The test build of the program (build/tarvo-e2e): the same start-up as the shipped program,
// plus WebDriver automation and one test-only command that pushes events from a back-end
// thread, so that tests can check what reaches the page. Arguments from the driver are ignored.
#include "shell/automation/webdriver_automation.hpp"
#include "shell/run.hpp"

#include <nlohmann/json.hpp>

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

}  // namespace

int main() {
    tarvo::shell::RunHooks hooks;
    hooks.controlled_by_automation = true;
    hooks.prepare = [](WebKitWebContext* context, WebKitWebView* view, std::function<void()> request_exit) {
        tarvo::shell::enable_webdriver_automation(context, view, std::move(request_exit));
    };
    hooks.intercept = emit_test_events;
    return tarvo::shell::run(std::move(hooks));
}
