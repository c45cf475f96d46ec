// A client for the headless driver (build/tarvo-headless-asan), for end-to-end tests and
// benchmarks: starts it, sends calls, collects every output line in order.
//
//     tarvo::testing::HeadlessDriver driver;
//     auto answer = driver.call("get_project_snapshot");
//     EXPECT_FALSE(answer.ok);
//     EXPECT_EQ(answer.error, "Project is not open");
//     EXPECT_EQ(driver.finish(), 0);  // end of input: exit clean-up, exit 0
//
// Header-only so that benchmarks can use it too.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/process_probe.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace tarvo::testing {

using nlohmann::json;
using namespace std::chrono_literals;

struct DriverOptions {
    // Empty: the AddressSanitizer driver of this build tree.
    std::string binary;
    bool test_hooks = false;
    std::vector<std::string> args;
    // Environment changes: a value sets the variable, nullopt removes it.
    std::map<std::string, std::optional<std::string>> env;
    // Run the driver as this user and group (tests running as root only).
    std::optional<uid_t> uid;
    // Start the driver with this limit of open descriptors (soft, hard), as `ulimit -n` would.
    std::optional<std::pair<rlim_t, rlim_t>> open_files;
};

struct Answer {
    bool ok = false;
    json value;         // the result when ok
    std::string error;  // the error text when not ok
    json line;          // the whole output line
    std::string raw;    // the whole output line as the driver wrote it
};

inline std::string default_driver_binary(bool asan = true) {
    std::string dir;
    if (const char* env = std::getenv("TARVO_BINARY_DIR"); env && *env) dir = env;
#ifdef TARVO_BINARY_DIR
    if (dir.empty()) dir = TARVO_BINARY_DIR;
#endif
    return dir + (asan ? "/tarvo-headless-asan" : "/tarvo-headless");
}

class HeadlessDriver {
public:
    explicit HeadlessDriver(DriverOptions options = {}) {
        // A driver that died must fail the test, not kill it while we write its input.
        ::signal(SIGPIPE, SIG_IGN);
        std::string binary = options.binary.empty() ? default_driver_binary() : options.binary;
        std::vector<std::string> argv_text{binary};
        if (options.test_hooks) argv_text.push_back("--test-hooks");
        for (auto& a : options.args) argv_text.push_back(a);

        std::map<std::string, std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string_view kv(*e);
            auto eq = kv.find('=');
            if (eq != std::string_view::npos) env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
        }
        for (auto& [key, value] : options.env) {
            if (value) env[key] = *value; else env.erase(key);
        }
        std::vector<std::string> env_text;
        for (auto& [key, value] : env) env_text.push_back(key + "=" + value);

        std::vector<char*> argv, envp;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);

        int in[2], out[2], err[2];
        if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe failed");
        std::optional<uid_t> uid = options.uid;
        std::optional<rlimit> open_files;
        if (options.open_files) open_files = rlimit{options.open_files->first, options.open_files->second};
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
            if (uid && (setgid(*uid) != 0 || setuid(*uid) != 0)) _exit(126);
            if (open_files && setrlimit(RLIMIT_NOFILE, &*open_files) != 0) _exit(126);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        stdin_ = in[1];
        stdout_reader_ = std::thread([this, fd = out[0]] { read_stdout(fd); });
        stderr_reader_ = std::thread([this, fd = err[0]] { read_stderr(fd); });
    }

    ~HeadlessDriver() {
        if (!finished_) {
            finish(30s);
        }
    }

    HeadlessDriver(const HeadlessDriver&) = delete;
    HeadlessDriver& operator=(const HeadlessDriver&) = delete;

    pid_t pid() const { return pid_; }

    // Sends one call and returns its id without waiting.
    std::int64_t send(std::string_view command, json args = json::object()) {
        std::int64_t id = next_id_++;
        json request = {{"id", id}, {"cmd", command}, {"args", std::move(args)}};
        send_raw(request.dump());
        return id;
    }

    // Sends one line as it is (a newline is added).
    void send_raw(std::string line) {
        line.push_back('\n');
        const char* data = line.data();
        std::size_t left = line.size();
        while (left > 0) {
            ssize_t n = ::write(stdin_, data, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw std::runtime_error("the driver's input is closed");
            }
            data += n;
            left -= static_cast<std::size_t>(n);
        }
    }

    Answer wait_answer(std::int64_t id, std::chrono::milliseconds timeout = 30s) {
        std::unique_lock lock(mutex_);
        bool found = changed_.wait_for(lock, timeout, [&] { return answers_.contains(id) || stdout_closed_; });
        if (!found || !answers_.contains(id)) {
            throw std::runtime_error("no answer to call " + std::to_string(id) + "; stderr:\n" + stderr_);
        }
        return answers_.at(id);
    }

    Answer call(std::string_view command, json args = json::object(), std::chrono::milliseconds timeout = 30s) {
        return wait_answer(send(command, std::move(args)), timeout);
    }

    // Every output line so far, parsed, in order (a line that is not JSON comes as {"unparsed": text}).
    std::vector<json> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    // The events so far, in order; only those named `name` when it is given.
    std::vector<json> events(std::string_view name = {}) const {
        std::lock_guard lock(mutex_);
        std::vector<json> found;
        for (const auto& line : lines_) {
            if (line.contains("event") && (name.empty() || line["event"] == name)) found.push_back(line);
        }
        return found;
    }

    // When each output line arrived, by its place in lines(): a measure of when the driver said
    // something that does not depend on how often its client looks.
    std::vector<std::chrono::steady_clock::time_point> arrival_times() const {
        std::lock_guard lock(mutex_);
        return arrivals_;
    }

    // Waits until `ready` holds for the output lines so far. `ready` runs under the client's
    // lock: it must look only at the lines it is given, not call back into the client.
    bool wait_for(const std::function<bool(const std::vector<json>&)>& ready, std::chrono::milliseconds timeout = 30s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return ready(lines_) || stdout_closed_; }) && ready(lines_);
    }

    std::string stderr_text() const {
        std::lock_guard lock(mutex_);
        return stderr_;
    }

    // Ends the input and waits for the driver to exit. Returns its exit code, or 128 + the
    // signal that ended it, or -1 when it had to be killed after `timeout`.
    int finish(std::chrono::milliseconds timeout = 60s) {
        if (finished_) return exit_code_;
        finished_ = true;
        if (stdin_ >= 0) {
            ::close(stdin_);
            stdin_ = -1;
        }
        auto deadline = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        exit_code_ = -1;
        for (;;) {
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
        if (stdout_reader_.joinable()) stdout_reader_.join();
        if (stderr_reader_.joinable()) stderr_reader_.join();
        return exit_code_;
    }

private:
    void read_stdout(int fd) {
        std::string buffer;
        char chunk[65536];
        for (;;) {
            ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            buffer.append(chunk, static_cast<std::size_t>(n));
            std::size_t start = 0, end;
            std::vector<json> parsed;
            std::vector<std::string> texts;
            while ((end = buffer.find('\n', start)) != std::string::npos) {
                std::string text = buffer.substr(start, end - start);
                json line = json::parse(text, nullptr, false);
                parsed.push_back(line.is_discarded() ? json{{"unparsed", text}} : std::move(line));
                texts.push_back(std::move(text));
                start = end + 1;
            }
            buffer.erase(0, start);
            if (!parsed.empty()) {
                const auto arrived = std::chrono::steady_clock::now();
                std::lock_guard lock(mutex_);
                for (std::size_t i = 0; i < parsed.size(); ++i) {
                    json& line = parsed[i];
                    if (line.contains("id") && line["id"].is_number_integer() && line.contains("ok")) {
                        Answer answer;
                        answer.raw = std::move(texts[i]);
                        answer.ok = line["ok"].get<bool>();
                        if (answer.ok) answer.value = line.value("value", json());
                        else if (line["error"].is_string()) answer.error = line["error"].get<std::string>();
                        answer.line = line;
                        answers_[line["id"].get<std::int64_t>()] = std::move(answer);
                    }
                    lines_.push_back(std::move(line));
                    arrivals_.push_back(arrived);
                }
                changed_.notify_all();
            }
        }
        ::close(fd);
        std::lock_guard lock(mutex_);
        stdout_closed_ = true;
        changed_.notify_all();
    }

    void read_stderr(int fd) {
        char chunk[4096];
        for (;;) {
            ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            std::lock_guard lock(mutex_);
            stderr_.append(chunk, static_cast<std::size_t>(n));
        }
        ::close(fd);
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    std::int64_t next_id_ = 1;
    bool finished_ = false;
    int exit_code_ = -1;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<json> lines_;
    std::vector<std::chrono::steady_clock::time_point> arrivals_;  // one per line
    std::map<std::int64_t, Answer> answers_;
    std::string stderr_;
    bool stdout_closed_ = false;

    std::thread stdout_reader_;
    std::thread stderr_reader_;
};

}  // namespace tarvo::testing
