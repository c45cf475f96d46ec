// One secret in the desktop's Secret Service (gnome-keyring, KWallet...) through libsecret,
// found by a service name and a user name. Each call opens its own connection to the
// service and closes it before returning; the calls block the calling thread.
//
// A locked keyring is asked to unlock (the desktop may prompt the user, and the call then
// waits for the answer, however long that takes). An item that stays locked is an error,
// never "no secret": a caller must not take a locked keyring for an empty one.
//
// Every call takes a `SecretCancel`: cancelling it from any thread ends the calls waiting on
// it, a prompt included, with an error, and every later call on it at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvo {

struct SecretEntry {
    std::string service;
    std::string user;
    std::string label;  // shown to the user in the keyring's manager
};

struct SecretError {
    // The Secret Service could not be reached at all (no session bus, no keyring daemon).
    bool unavailable = false;
    std::string reason;
};

// The secret's bytes, or none when no item matches.
struct SecretLookup {
    std::optional<std::string> secret;
    std::optional<SecretError> error;
};

class SecretCancel {
public:
    SecretCancel();
    ~SecretCancel();
    SecretCancel(const SecretCancel&) = delete;
    SecretCancel& operator=(const SecretCancel&) = delete;

    void cancel();
    void* native() const { return cancellable_; }  // the GCancellable

private:
    void* cancellable_;
};

SecretLookup lookup_secret(const SecretEntry& entry, const SecretCancel& cancel);
// Creates the item in the default collection or replaces the secret of the one present.
std::optional<SecretError> store_secret(const SecretEntry& entry, std::string_view secret, const SecretCancel& cancel);
// Deletes every matching item; none is no error.
std::optional<SecretError> clear_secret(const SecretEntry& entry, const SecretCancel& cancel);

}  // namespace tarvo
