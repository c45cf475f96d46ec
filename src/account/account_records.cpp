/*
 * Builds the AccountStatus answers that carry no account: signed out, pending with the sign-in's
 * code and timing, or a bare state.
 */
#include "account/account_records.hpp"

#include <algorithm>

namespace tarvo {

AccountStatus signed_out_status() { return status_with_state("signed_out"); }

AccountStatus pending_status(const PendingSignIn& pending) {
    AccountStatus status;
    status.state = "pending";
    status.user_code = pending.user_code;
    status.expires_at = pending.expires_at;
    // Clamped so that a zero interval reads as 1 second.
    status.interval_seconds = std::max<std::uint64_t>(pending.interval_seconds, 1);
    return status;
}

AccountStatus status_with_state(std::string_view state) {
    AccountStatus status;
    status.state = std::string(state);
    return status;
}

}  // namespace tarvo
