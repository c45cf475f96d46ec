// The saved credential's calls as the account commands make them: on threads of their own,
// never on the runtime's workers. A call may wait for the desktop's unlock prompt for as long
// as the user leaves it open; meanwhile every other command, the preview server and a
// recording go on, and the program's exit ends the wait instead of hanging on it.
#pragma once

#include "account/saved_account.hpp"
#include "runtime/runtime.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarvo {

class CredentialCalls {
public:
    // Two threads: a status call and a sign-out may both be at the keyring at once.
    explicit CredentialCalls(std::shared_ptr<CredentialStore> store, unsigned threads = 2);
    ~CredentialCalls();
    CredentialCalls(const CredentialCalls&) = delete;
    CredentialCalls& operator=(const CredentialCalls&) = delete;

    Task<Result<std::optional<std::string>>> read_saved_account();
    Task<Status> save_account(std::string token);
    Task<Status> remove_saved_account();

    // How many saves have succeeded so far: a caller that compares two readings learns
    // whether a token was saved in between.
    std::uint64_t saves() const;

    // For the program's exit, before the runtime stops: cancels the calls that wait (for a
    // prompt, say) and waits up to `grace` for the threads to finish. A call that still does
    // not return is left behind on its thread; its result is never delivered. A call made
    // after this never completes.
    void shutdown(std::chrono::milliseconds grace = std::chrono::seconds(1));

private:
    struct Threads;

    template <typename R, typename F>
    Task<R> run(F call);

    std::shared_ptr<CredentialStore> store_;
    std::shared_ptr<Threads> threads_;
    std::vector<std::thread> workers_;
};

}  // namespace tarvo
