// The saved credential's calls as the account commands make them: on threads of their own,
// never on the runtime's workers. A call may wait for the desktop's unlock prompt for as long
// as the user leaves it open; meanwhile every other command, the preview server and a
// recording go on, and the program's exit ends the wait instead of hanging on it.
#pragma once

#include "account/saved_account.hpp"
#include "runtime/runtime.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tarvo {

class CredentialCalls {
public:
    // Two threads: a status call and a sign-out may both be at the keyring at once.
    explicit CredentialCalls(std::shared_ptr<CredentialStore> store, unsigned threads = 2);
    // Cancels the calls still waiting, then waits for the threads.
    ~CredentialCalls();
    CredentialCalls(const CredentialCalls&) = delete;
    CredentialCalls& operator=(const CredentialCalls&) = delete;

    Task<Result<std::optional<std::string>>> read_saved_account();
    Task<Status> save_account(std::string token);
    Task<Status> remove_saved_account();

    // How many saves have succeeded so far: a caller that compares two readings learns
    // whether a token was saved in between.
    std::uint64_t saves() const { return saves_.load(); }

    // Ends the waiting calls with the store's error and fails later ones at once; then waits
    // for the threads. For the program's exit, before the runtime stops.
    void shutdown();

private:
    std::shared_ptr<CredentialStore> store_;
    std::atomic<std::uint64_t> saves_{0};
    asio::thread_pool threads_;
};

}  // namespace tarvo
