// The three account commands: sign-in start, status (which also polls a pending sign-in to
// its end) and sign-out. Each answers with the AccountStatus the front end shows, or an
// `Other` error whose text is a sentence for the user.
//
// The pending sign-in's lock is the only lock of the account. The status command holds it
// for its whole run, requests included, so status calls run one after the other; the
// sign-in start takes it only to store its new sign-in, sign-out only to clear the slot
// (and to remove a token that a status call saved while the sign-out waited). Every request
// has a time limit, so no command waits on that lock for ever. The session token is never
// kept in memory between commands: each reads it from the credential store.
#pragma once

#include "account/account_links.hpp"
#include "account/account_records.hpp"
#include "account/pending_sign_in.hpp"
#include "runtime/runtime.hpp"

#include <memory>

namespace tarvo {

Task<Result<AccountStatus>> start_sign_in(std::shared_ptr<const AccountLinks> links, PendingSignInSlot& slot);
Task<Result<AccountStatus>> account_status(std::shared_ptr<const AccountLinks> links, PendingSignInSlot& slot);
Task<Result<AccountStatus>> sign_out(std::shared_ptr<const AccountLinks> links, PendingSignInSlot& slot);

}  // namespace tarvo
