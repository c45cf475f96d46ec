// tarvo-account-standin: the stand-in account service of the C++ tests (account_service.hpp)
// as a process of its own, for the tests of the real window, which are not C++.
//
// Usage: tarvo-account-standin SCENARIO.json REQUESTS.jsonl
// The scenario maps "METHOD /path" to the answers used in turn (the last one repeated):
//   {"POST /api/device/token": [{"status": 200, "body": {...}}, {"status": 200, "body": "text"}]}
// A body given as JSON is sent as its text. In a body, "{base}" stands for the service's own
// address and "{expiresAt}" for ten minutes from now in Unix milliseconds, so a scenario can
// name its verification page and a sign-in that has not expired yet.
// Prints the service's address on one line, appends every request it reads to REQUESTS.jsonl
// as {"method", "path", "authorization", "body", "atMs"} (atMs: when it was seen, Unix ms,
// within 20 ms), and runs until its standard input closes.
#include "support/account_service.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

namespace {

using nlohmann::json;
using tarvo::testing::ScriptedAnswer;
using tarvo::testing::StandInAccountService;

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

bool load_scenario(const char* path, StandInAccountService& service) {
    std::ifstream file(path);
    const json scenario = json::parse(file, nullptr, false);
    if (!scenario.is_object()) return false;
    for (const auto& [route, answers] : scenario.items()) {
        const auto space = route.find(' ');
        if (space == std::string::npos || !answers.is_array()) return false;
        std::vector<ScriptedAnswer> scripted;
        for (const auto& given : answers) {
            ScriptedAnswer answer;
            answer.status = given.value("status", 200);
            const json body = given.value("body", json());
            std::string text = body.is_string() ? body.get<std::string>() : body.is_null() ? "" : body.dump();
            text = replace_all(text, "{base}", service.base_url());
            answer.body = replace_all(text, "\"{expiresAt}\"", std::to_string(now_ms() + 600'000));
            if (!answer.body.empty()) answer.headers.emplace_back("Content-Type", "application/json");
            scripted.push_back(std::move(answer));
        }
        service.script(route.substr(0, space), route.substr(space + 1), std::move(scripted));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: tarvo-account-standin SCENARIO.json REQUESTS.jsonl\n";
        return 2;
    }
    StandInAccountService service;
    if (!load_scenario(argv[1], service)) {
        std::cerr << "tarvo-account-standin: " << argv[1] << " is not a scenario\n";
        return 2;
    }

    // The log is written from one thread, request by request as they are read.
    std::atomic<bool> done{false};
    std::thread logger([&] {
        std::ofstream log(argv[2], std::ios::app);
        std::size_t written = 0;
        while (true) {
            const bool last_round = done.load();
            const auto requests = service.requests();
            for (; written < requests.size(); ++written) {
                const auto& request = requests[written];
                log << json{{"method", request.method},
                            {"path", request.path},
                            {"authorization", request.header("authorization").value_or("")},
                            {"body", request.body},
                            {"atMs", now_ms()}}
                           .dump()
                    << "\n";
            }
            log.flush();
            if (last_round) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });

    std::cout << service.base_url() << std::endl;
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
    done = true;
    logger.join();
    return 0;
}
