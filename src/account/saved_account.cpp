/*
 * Keeps the account token under one fixed Secret Service entry, refusing invalid UTF-8 on read and
 * overlong tokens on save. Every store call shares the object's cancel handle, which
 * cancel_waiting triggers. Failures become Other errors.
 */
#include "account/saved_account.hpp"

#include "model/unicode.hpp"
#include "platform/secret_store.hpp"

#include <fmt/format.h>
#include <glib.h>

namespace tarvo {
namespace {

const SecretEntry kEntry{"com.mobelabs.tarvo", "account-session", "account-session.com.mobelabs.tarvo"};

// An unavailable store gets its own sentence; otherwise the reason fills the {} of the caller's
// sentence, which is why the format is read at run time.
AppError store_error(const char* sentence, const SecretError& error) {
    if (error.unavailable) return AppError::other(fmt::format("Credential storage is unavailable: {}", error.reason));
    return AppError::other(fmt::format(fmt::runtime(sentence), error.reason));
}

class SecretServiceCredentials final : public CredentialStore {
public:
    Result<std::optional<std::string>> read_saved_account() override {
        SecretLookup found = lookup_secret(kEntry, cancel_);
        if (found.error) return store_error("Could not read the saved account: {}", *found.error);
        // A saved value that is not valid UTF-8 is refused instead of being returned as the token.
        if (found.secret && !g_utf8_validate(found.secret->data(), static_cast<gssize>(found.secret->size()), nullptr)) {
            return AppError::other("Could not read the saved account: the saved value is not valid text");
        }
        return std::move(found.secret);
    }

    Status save_account(std::string_view token) override {
        // The limit is on UTF-16 units, not bytes; the message states it as 2560, twice the unit
        // count.
        if (utf16_length(token) > kMaxTokenUtf16Units) {
            return AppError::other(fmt::format(
                "Could not save the account securely: Value of '{}' is longer than the platform limit of {} chars",
                "password encoded as UTF-16", kMaxTokenUtf16Units * 2));
        }
        if (auto error = store_secret(kEntry, token, cancel_)) return store_error("Could not save the account securely: {}", *error);
        return ok_status();
    }

    Status remove_saved_account() override {
        if (auto error = clear_secret(kEntry, cancel_)) return store_error("Could not remove the saved account: {}", *error);
        return ok_status();
    }

    void cancel_waiting() override { cancel_.cancel(); }

private:
    SecretCancel cancel_;
};

}  // namespace

std::shared_ptr<CredentialStore> secret_service_credentials() { return std::make_shared<SecretServiceCredentials>(); }

std::size_t utf16_length(std::string_view text) {
    std::size_t units = 0;
    while (!text.empty()) {
        Utf8Char c = decode_utf8(text);
        // Code points from U+10000 take a surrogate pair: a four-byte UTF-8 emoji counts 2, a
        // two-byte letter counts 1.
        units += c.code_point >= 0x10000 ? 2 : 1;
        text.remove_prefix(c.length);
    }
    return units;
}

}  // namespace tarvo
