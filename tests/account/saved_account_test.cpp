// The saved account credential against a real gnome-keyring: this binary runs every test
// inside its own D-Bus session with an unlocked keyring (tests/support/keyring-session.sh).
#include "account/saved_account.hpp"
#include "account/support/default_keyring.hpp"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <string>

namespace tarvo {
namespace {

// Every item of the Secret Service that holds the account's token.
struct StoredItems {
    // Number of matching items found; a second save that adds an item instead of replacing the
    // first shows up here as 2.
    int count = 0;
    // Items the service reports as locked; the search never unlocks, so a locked keyring leaves
    // them counted here.
    int locked = 0;
    // Label of the last item visited, which is the label of the only item when count is 1.
    std::string label;
};

// Searches the Secret Service directly through libsecret, bypassing the CredentialStore, for items
// whose "service" and "user" attributes match the pair the store is expected to write, so the
// tests can see how many items a save really left behind.
StoredItems stored_items() {
    // The table has no key or value free functions, so it only borrows the literals and unref
    // frees just the table; the const_casts are needed because GLib takes non-const pointers.
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>("com.mobelabs.tarvo"));
    g_hash_table_insert(attributes, const_cast<char*>("user"), const_cast<char*>("account-session"));
    GError* error = nullptr;
    // SECRET_SEARCH_ALL returns every match instead of the first only, and without the unlock flag
    // locked items come back still locked rather than prompting.
    GList* items = secret_service_search_sync(nullptr, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, &error);
    g_hash_table_unref(attributes);
    StoredItems out;
    // ADD_FAILURE records the failure without aborting, since a helper that returns a value cannot
    // use ASSERT; the zero counts then also fail the caller's checks.
    if (error) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return out;
    }
    for (GList* node = items; node; node = node->next) {
        ++out.count;
        if (secret_item_get_locked(SECRET_ITEM(node->data))) ++out.locked;
        gchar* label = secret_item_get_label(SECRET_ITEM(node->data));
        // A null label is stored as an empty string, because a std::string cannot be built from a
        // null pointer.
        out.label = label ? label : "";
        g_free(label);
    }
    // Each list element holds a SecretItem reference, released together with the list.
    g_list_free_full(items, g_object_unref);
    return out;
}

class SavedAccountTest : public ::testing::Test {
protected:
    // An ASSERT failure in SetUp skips the test body, so a run outside the prepared keyring
    // session fails instead of passing against no service.
    void SetUp() override {
        // In CI these tests must run against the keyring, never against nothing.
        ASSERT_TRUE(std::getenv("TARVO_TEST_KEYRING")) << "run through tests/support/keyring-session.sh (ctest does)";
    }

    std::shared_ptr<CredentialStore> store = secret_service_credentials();
};

// An empty keyring reads as a successful empty optional, not an error, and removing twice in a row
// succeeds both times.
TEST_F(SavedAccountTest, NothingSavedReadsAsNoneAndRemovesWithoutError) {
    auto read = store->read_saved_account();
    ASSERT_TRUE(read.ok()) << read.error().display();
    EXPECT_FALSE(read.value());
    EXPECT_TRUE(store->remove_saved_account().ok());
    EXPECT_TRUE(store->remove_saved_account().ok());
}

// Both saves go to the same attributes, so the single remaining item proves the second save
// replaced the first.
TEST_F(SavedAccountTest, ASavedTokenReadsBackAndASecondSaveReplacesIt) {
    ASSERT_TRUE(store->save_account("first-token").ok());
    EXPECT_EQ(store->read_saved_account().value(), "first-token");
    ASSERT_TRUE(store->save_account("second-token").ok());
    EXPECT_EQ(store->read_saved_account().value(), "second-token");
    StoredItems items = stored_items();
    EXPECT_EQ(items.count, 1);
    EXPECT_EQ(items.label, "account-session.com.mobelabs.tarvo");

    // After removal the item is gone from the service itself, not merely emptied, and a further
    // remove of nothing still succeeds.
    ASSERT_TRUE(store->remove_saved_account().ok());
    EXPECT_FALSE(store->read_saved_account().value());
    EXPECT_EQ(stored_items().count, 0);
    EXPECT_TRUE(store->remove_saved_account().ok());
}

TEST_F(SavedAccountTest, TokensReadBackUnchangedUpToTheLengthLimit) {
    // The last two sit exactly on the limit: 1280 ASCII bytes are 1280 UTF-16 units, and 1278
    // units plus the four-byte sequence that utf16_length counts as 2 units are 1280 too.
    const std::string tokens[] = {
        "",
        "t\xC3\xB6k\xE2\x82\xAC-\xF0\x9F\x98\x80",  // tök€-😀
        std::string(1280, 'a'),
        std::string(1278, 'a') + "\xF0\x9F\x98\x80",  // 1280 UTF-16 code units
    };
    for (const std::string& token : tokens) {
        ASSERT_TRUE(store->save_account(token).ok()) << token.size();
        auto read = store->read_saved_account();
        ASSERT_TRUE(read.ok()) << read.error().display();
        // An empty token must come back as a present empty string, so a saved empty token stays
        // distinct from nothing saved.
        ASSERT_TRUE(read.value()) << "an empty token must not read as none";
        EXPECT_EQ(*read.value(), token);
    }
}

TEST_F(SavedAccountTest, ATokenOverTheLimitIsRefusedAndTheSavedOneStays) {
    ASSERT_TRUE(store->save_account("kept").ok());
    // Both tokens are 1281 UTF-16 units (1281 ASCII, or 1279 plus a two-unit sequence), which at
    // two bytes per unit makes 2562, just over the 2560 named in the message; 1280 units give
    // exactly 2560 and pass.
    for (const std::string& token : {std::string(1281, 'a'), std::string(1279, 'a') + "\xF0\x9F\x98\x80"}) {
        Status saved = store->save_account(token);
        ASSERT_FALSE(saved.ok());
        EXPECT_EQ(saved.error().display(),
                  "Could not save the account securely: Value of 'password encoded as UTF-16' is longer than the "
                  "platform limit of 2560 chars");
    }
    // A refused save leaves the earlier item in place instead of deleting or overwriting it first.
    EXPECT_EQ(store->read_saved_account().value(), "kept");
    EXPECT_EQ(utf16_length("\xF0\x9F\x98\x80"), 2u);
    // The limit counts UTF-16 units, not bytes: here five bytes in two sequences of 2 and 3 bytes
    // give 1 unit each.
    EXPECT_EQ(utf16_length("\xC3\xB6\xE2\x82\xAC"), 2u);
}

// A locked keyring must never pass for an empty one: reading and removing fail, and the
// token stays where it is.
TEST_F(SavedAccountTest, ALockedKeyringIsAnErrorNotAMissingToken) {
    ASSERT_TRUE(store->save_account("locked-away").ok());
    // Locks the collection that holds the item just saved; the locked count of 1 confirms the lock
    // reached that item.
    testing::lock_default_collection();
    ASSERT_EQ(stored_items().locked, 1);

    auto read = store->read_saved_account();
    // The message shows what a wrongly successful read returned, so a locked keyring that reads as
    // none is visible.
    ASSERT_FALSE(read.ok()) << "read as " << (read.value() ? *read.value() : "none");
    EXPECT_EQ(read.error().display(), "Could not read the saved account: the keyring that holds it is locked");

    Status removed = store->remove_saved_account();
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error().display(), "Could not remove the saved account: the keyring that holds it is locked");
    // The failed removal leaves the item stored.
    EXPECT_EQ(stored_items().count, 1);

    Status saved = store->save_account("other");
    ASSERT_FALSE(saved.ok());
    // Only the prefix of the save error is fixed; the rest comes from the service.
    EXPECT_TRUE(saved.error().display().starts_with("Could not save the account securely: ")) << saved.error().display();
}

TEST_F(SavedAccountTest, WithoutASecretServiceEveryOperationSaysStorageIsUnavailable) {
    // The threadsafe style runs each death test in a re-executed copy of the binary instead of a
    // plain fork of this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A fresh process: the session bus connection of this one may already be open.
    auto unavailable = [](auto operation) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tarvo-no-bus", 1);
        // The store is created only after the bus address points at a path with no socket, so
        // every operation it makes has no Secret Service to reach.
        Status status = operation(*secret_service_credentials());
        // EXPECT_EXIT matches its regex against the child's stderr, so the status text is printed
        // there in brackets.
        std::fprintf(stderr, "[%s]\n", status.ok() ? "ok" : status.error().display().c_str());
        // The exit code is inverted: 0 means the operation failed as required, 1 means it
        // unexpectedly succeeded.
        std::exit(status.ok() ? 1 : 0);
    };
    EXPECT_EXIT(unavailable([](CredentialStore& s) -> Status {
                    // The read's Result is turned into a Status so the same helper serves all
                    // three operations; any successful read, token or none, counts as ok.
                    auto r = s.read_saved_account();
                    if (r.ok()) return ok_status();
                    return std::move(r).error();
                }),
                ::testing::ExitedWithCode(0), "\\[Credential storage is unavailable: .+\\]");
    EXPECT_EXIT(unavailable([](CredentialStore& s) { return s.save_account("t"); }), ::testing::ExitedWithCode(0),
                "\\[Credential storage is unavailable: .+\\]");
    EXPECT_EXIT(unavailable([](CredentialStore& s) { return s.remove_saved_account(); }), ::testing::ExitedWithCode(0),
                "\\[Credential storage is unavailable: .+\\]");
}

}  // namespace
}  // namespace tarvo
