#include "account/credential_calls.hpp"

// g++ 12 mistakes Asio's recycling coroutine-frame allocator (aligned_alloc, then its own
// free) for a mismatched new/delete pair in the ramps of the coroutines below.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarvo {

CredentialCalls::CredentialCalls(std::shared_ptr<CredentialStore> store, unsigned threads)
    : store_(std::move(store)), threads_(threads) {}

CredentialCalls::~CredentialCalls() { shutdown(); }

void CredentialCalls::shutdown() {
    store_->cancel_waiting();
    threads_.join();
}

Task<Result<std::optional<std::string>>> CredentialCalls::read_saved_account() {
    CredentialStore* store = store_.get();
    auto call = [store] { return store->read_saved_account(); };
    Result<std::optional<std::string>> read = co_await run_blocking(threads_, std::move(call));
    co_return read;
}

Task<Status> CredentialCalls::save_account(std::string token) {
    CredentialStore* store = store_.get();
    std::atomic<std::uint64_t>* saves = &saves_;
    auto call = [store, saves, token = std::move(token)] {
        Status saved = store->save_account(token);
        if (saved.ok()) ++*saves;
        return saved;
    };
    Status saved = co_await run_blocking(threads_, std::move(call));
    co_return saved;
}

Task<Status> CredentialCalls::remove_saved_account() {
    CredentialStore* store = store_.get();
    auto call = [store] { return store->remove_saved_account(); };
    Status removed = co_await run_blocking(threads_, std::move(call));
    co_return removed;
}

}  // namespace tarvo
