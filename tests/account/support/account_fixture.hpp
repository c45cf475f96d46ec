// The account logic against the stand-in account service: a runtime, a real HTTPS client, a
// credential store in memory (with errors to inject), a browser that only records, and a
// clock the test sets.
#pragma once

#include "account/account_commands.hpp"
#include "account/service_protocol.hpp"
#include "support/account_service.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::testing {

// Runtime threads and the test thread call into it at once, so every access to the token and the
// counters goes through one mutex. Injected errors are returned on each call until reset, and
// reads and removals are counted even when they fail.
class MemoryCredentials final : public CredentialStore {
public:
    Result<std::optional<std::string>> read_saved_account() override {
        std::lock_guard lock(mutex_);
        ++reads_;
        // The error is returned before the token, so a set read_error hides a saved token
        // completely.
        if (read_error) return *read_error;
        return token_;
    }
    Status save_account(std::string_view token) override {
        std::lock_guard lock(mutex_);
        if (save_error) return *save_error;
        token_ = std::string(token);
        return ok_status();
    }
    Status remove_saved_account() override {
        std::lock_guard lock(mutex_);
        // Counted before the error check, so removals() also includes failed removals.
        ++removals_;
        if (remove_error) return *remove_error;
        token_.reset();
        return ok_status();
    }

    // Sets the token directly, bypassing save_error and the counters.
    void put(std::optional<std::string> token) {
        std::lock_guard lock(mutex_);
        token_ = std::move(token);
    }
    std::optional<std::string> token() const {
        std::lock_guard lock(mutex_);
        return token_;
    }
    int removals() const {
        std::lock_guard lock(mutex_);
        return removals_;
    }

    // Checked on every call, so an error set once stays in force for later commands until cleared.
    std::optional<AppError> read_error;
    std::optional<AppError> save_error;
    std::optional<AppError> remove_error;

private:
    mutable std::mutex mutex_;
    std::optional<std::string> token_;
    int reads_ = 0;
    int removals_ = 0;
};

// The proxy variables of the machine running the tests must not send loopback requests elsewhere.
inline void clear_proxy_environment() {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
        ::unsetenv(name);
    }
}

// Members are destroyed in reverse order, so the service and slot would go before the runtime;
// TearDown shuts the runtime down first so no running command outlives them.
class AccountTest : public ::testing::Test {
protected:
    AccountTest() {
        // The proxy variables are cleared before the HTTP client is created.
        clear_proxy_environment();
        auto client = HttpClient::create();
        // A client that cannot be built throws, which Google Test reports as a failure of the
        // test.
        if (!client.ok()) throw std::runtime_error(client.error().display());
        http = client.value();
    }

    void TearDown() override { runtime.shutdown(); }

    // Builds fresh links on each call; they capture this, so they read the fixture's clock and
    // browser_error at the time of use.
    std::shared_ptr<const AccountLinks> links() { return std::make_shared<const AccountLinks>(plain_links()); }
    AccountLinks plain_links() {
        AccountLinks out;
        // true flags the service as the loopback test service, which lets its plain http sign-in
        // pages be opened.
        out.service = AccountService{service.base_url(), true};
        out.http = http;
        out.credentials = credential_calls;
        // The browser only records the address, under the fixture mutex, and records nothing when
        // browser_error is set.
        out.open_in_browser = [this](const std::string& url) -> Status {
            std::lock_guard lock(mutex);
            if (browser_error) return AppError::other(*browser_error);
            opened.push_back(url);
            return ok_status();
        };
        // The clock is read atomically on every call, so a test can move it forward between
        // commands.
        out.now_ms = [this] { return now.load(); };
        return out;
    }

    // Each command runs on a new strand of the runtime and block_on waits for its result.
    Result<AccountStatus> sign_in() { return block_on(runtime.new_strand(), start_sign_in(links(), slot)); }
    Result<AccountStatus> status_now() { return block_on(runtime.new_strand(), account_status(links(), slot)); }
    Result<AccountStatus> sign_out_now() { return block_on(runtime.new_strand(), sign_out(links(), slot)); }

    // Starts a command on its own strand without waiting for it.
    std::future<Result<AccountStatus>> spawn(Task<Result<AccountStatus>> command) {
        // The promise is shared so the coroutine can own it through a copy while the caller keeps
        // the future; the strand is detached.
        auto promise = std::make_shared<std::promise<Result<AccountStatus>>>();
        auto future = promise->get_future();
        auto body = [promise, task = std::move(command)]() mutable -> Task<void> {
            Result<AccountStatus> result = co_await std::move(task);
            promise->set_value(std::move(result));
        };
        asio::co_spawn(runtime.new_strand(), std::move(body), asio::detached);
        return future;
    }

    // try_lock fails while a command holds the slot, and the helper throws instead of waiting; the
    // value returned is a copy.
    std::optional<PendingSignIn> pending() {
        auto locked = slot.try_lock();
        if (!locked) throw std::runtime_error("the pending sign-in is locked");
        return **locked;
    }
    void put_pending(PendingSignIn value) {
        auto locked = slot.try_lock();
        if (!locked) throw std::runtime_error("the pending sign-in is locked");
        **locked = std::move(value);
    }

    std::vector<std::string> opened_pages() {
        std::lock_guard lock(mutex);
        return opened;
    }

    // The error text of a result that must fail.
    static std::string failure_of(const Result<AccountStatus>& result) {
        // A success is rendered as its JSON so a mismatch message shows what came back instead of
        // an error.
        if (result.ok()) return "(succeeded: " + to_json(result.value()) + ")";
        return result.error().display();
    }

    std::string url(std::string_view path) const { return service.base_url() + std::string(path); }

    Runtime runtime{2};
    StandInAccountService service;
    std::shared_ptr<HttpClient> http;
    std::shared_ptr<MemoryCredentials> credentials = std::make_shared<MemoryCredentials>();
    std::shared_ptr<CredentialCalls> credential_calls = std::make_shared<CredentialCalls>(credentials);
    // The slot is bound to the runtime's executor, so commands on different strands share one
    // pending sign-in.
    PendingSignInSlot slot{runtime.executor()};
    // Milliseconds, as the seconds × 1000 arithmetic in the tests shows; atomic because commands
    // read it from runtime threads.
    std::atomic<std::int64_t> now{1'700'000'000'000};
    std::mutex mutex;
    std::vector<std::string> opened;
    std::optional<std::string> browser_error;
};

inline ScriptedAnswer answer(int status, std::string body = {}) {
    ScriptedAnswer a;
    a.status = status;
    a.body = std::move(body);
    return a;
}

// Scripts an answer where the connection closes without a response.
inline ScriptedAnswer hang_up() {
    ScriptedAnswer a;
    a.hang_up = true;
    return a;
}

// A pending sign-in as the slot holds it.
inline PendingSignIn pending_sign_in(std::int64_t expires_at, std::int64_t next_poll_at, std::uint64_t interval = 5) {
    // The fixed device code "device-1" lets tests see whether a later start replaced this pending
    // sign-in.
    PendingSignIn p;
    p.device_code = "device-1";
    p.user_code = "WXYZ-1234";
    p.verification_uri_complete = "https://account.example/verify?code=WXYZ-1234";
    p.expires_at = expires_at;
    p.interval_seconds = interval;
    p.next_poll_at = next_poll_at;
    return p;
}

}  // namespace tarvo::testing
