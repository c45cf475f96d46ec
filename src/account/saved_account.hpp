// The account's session token, the only account datum that outlives a run of the program.
// It lives in the desktop's Secret Service (service "com.mobelabs.tarvo", user
// "account-session") and nowhere else: nothing holds it in memory between two commands.
#pragma once

#include "model/app_error.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo {

// Where the account commands keep the token. Failures are `Other` errors carrying one of
// the sentences "Credential storage is unavailable: {}", "Could not read the saved account:
// {}", "Could not save the account securely: {}" or "Could not remove the saved account:
// {}" with the store's reason. The calls block the calling thread, for as long as the
// desktop's unlock prompt waits for the user; the account commands make them through
// `CredentialCalls`, off the runtime's worker threads.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // Ends the calls that are waiting (for a prompt, say) with an error, and fails every later
    // call at once. Any thread may call it; it is for the program's exit.
    virtual void cancel_waiting() {}
    // The token, or none when nothing is saved.
    virtual Result<std::optional<std::string>> read_saved_account() = 0;
    // Saves the token, replacing the one present.
    virtual Status save_account(std::string_view token) = 0;
    // Removes the token; nothing saved is no error.
    virtual Status remove_saved_account() = 0;
};

// The store of the desktop session's Secret Service.
std::shared_ptr<CredentialStore> secret_service_credentials();

// A token longer than this many UTF-16 code units is refused, whatever the store could hold,
// so that a saved account moves between platforms unchanged.
inline constexpr std::size_t kMaxTokenUtf16Units = 1280;

// The number of UTF-16 code units that `text` (UTF-8) takes.
std::size_t utf16_length(std::string_view text);

}  // namespace tarvo
