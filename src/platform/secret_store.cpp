/*
 * Reads, stores and clears one secret in the desktop Secret Service, keyed by a service and user
 * attribute pair. Each operation opens its own service with the caller's SecretCancel and reports
 * failures as a SecretError. That error's flag is set only when the service itself could not be
 * opened. Lookups and clears refuse to act while any matching item stays locked, and a cancel
 * during the search is reported as the program closing.
 */
#include "platform/secret_store.hpp"

#include <libsecret/secret.h>

#include <memory>

namespace tarvo {
namespace {

// Items carry exactly two string attributes, service and user; the entry with a null name ends the
// attribute list.
const SecretSchema kSchema = {
    "com.mobelabs.tarvo.Secret",
    SECRET_SCHEMA_NONE,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

constexpr const char* kLocked = "the keyring that holds it is locked";
constexpr const char* kCancelled = "the program is closing";

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;

struct HashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;

// Owns the search result: on scope exit, including every early return, it drops each item's
// reference and frees the list. An empty list is a null pointer.
struct ItemList {
    GList* items = nullptr;
    ~ItemList() { g_list_free_full(items, g_object_unref); }
};

// Takes ownership of error and frees it, keeping its message, or fallback when there is no GError.
SecretError failure(GError* error, const char* fallback, bool unavailable = false) {
    SecretError out{unavailable, error ? error->message : fallback};
    if (error) g_error_free(error);
    return out;
}

struct Opened {
    ServicePtr service;
    std::optional<SecretError> error;
};

// A private connection (not the process-wide shared one), so that no state cached by an
// earlier call, on another thread, is seen.
GCancellable* cancellable_of(const SecretCancel& cancel) { return G_CANCELLABLE(cancel.native()); }

// A failure to open is the only error built with the unavailable flag set.
Opened open_service(GCancellable* cancellable) {
    GError* error = nullptr;
    SecretService* service =
        secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, cancellable, &error);
    if (!service) return {nullptr, failure(error, "the Secret Service is not available", true)};
    return {ServicePtr(service), std::nullopt};
}

Attributes attributes_of(const SecretEntry& entry) {
    return Attributes(secret_attributes_build(&kSchema, "service", entry.service.c_str(), "user", entry.user.c_str(),
                                              nullptr));
}

// Every matching item, unlocked where the keyring allows it.
std::optional<SecretError> search(SecretService* service, const SecretEntry& entry, bool load_secrets,
                                  GCancellable* cancellable, ItemList& found) {
    GError* error = nullptr;
    Attributes attributes = attributes_of(entry);
    // SECRET_SEARCH_ALL returns every match instead of one, and SECRET_SEARCH_UNLOCK asks the
    // keyring to unlock them. Secrets are loaded only for a lookup, since clearing needs just the
    // items.
    int flags = SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK;
    if (load_secrets) flags |= SECRET_SEARCH_LOAD_SECRETS;
    found.items = secret_service_search_sync(service, &kSchema, attributes.get(), static_cast<SecretSearchFlags>(flags),
                                             cancellable, &error);
    if (error) return failure(error, "the search failed");
    return std::nullopt;
}

}  // namespace

// The cancellable lives as long as this object; cancel() makes the blocking calls that were given
// it return early.
SecretCancel::SecretCancel() : cancellable_(g_cancellable_new()) {}
SecretCancel::~SecretCancel() { g_object_unref(cancellable_); }
void SecretCancel::cancel() { g_cancellable_cancel(G_CANCELLABLE(cancellable_)); }

SecretLookup lookup_secret(const SecretEntry& entry, const SecretCancel& cancel) {
    GCancellable* cancellable = cancellable_of(cancel);
    Opened opened = open_service(cancellable);
    if (opened.error) return {std::nullopt, opened.error};
    ItemList found;
    if (auto error = search(opened.service.get(), entry, true, cancellable, found)) return {std::nullopt, error};
    // A search cut short by the cancel may still hand back the items it found, locked.
    if (g_cancellable_is_cancelled(cancellable)) return {std::nullopt, SecretError{false, kCancelled}};
    // Finding no matching item is not an error: both the value and the error are empty.
    if (!found.items) return {std::nullopt, std::nullopt};
    // Any match that is still locked fails the lookup, even if another match is open.
    for (GList* node = found.items; node; node = node->next) {
        if (secret_item_get_locked(SECRET_ITEM(node->data))) return {std::nullopt, SecretError{false, kLocked}};
    }
    // With several matches, the first item's secret is the one returned.
    SecretValue* value = secret_item_get_secret(SECRET_ITEM(found.items->data));
    // An unlocked item whose secret could not be loaded is locked in all but name.
    if (!value) return {std::nullopt, SecretError{false, kLocked}};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // The length from secret_value_get is used so the bytes are taken as stored; a null pointer
    // yields an empty string.
    std::string secret(bytes ? bytes : "", bytes ? length : 0);
    secret_value_unref(value);
    return {std::move(secret), std::nullopt};
}

std::optional<SecretError> store_secret(const SecretEntry& entry, std::string_view secret, const SecretCancel& cancel) {
    GCancellable* cancellable = cancellable_of(cancel);
    Opened opened = open_service(cancellable);
    if (opened.error) return opened.error;
    GError* error = nullptr;
    Attributes attributes = attributes_of(entry);
    // The value is stored as text/plain in the default collection under the entry's label. A
    // failure without a GError is reported with the locked-keyring message.
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    gboolean stored = secret_service_store_sync(opened.service.get(), &kSchema, attributes.get(),
                                                SECRET_COLLECTION_DEFAULT, entry.label.c_str(), value, cancellable, &error);
    secret_value_unref(value);
    if (!stored) return failure(error, kLocked);
    return std::nullopt;
}

std::optional<SecretError> clear_secret(const SecretEntry& entry, const SecretCancel& cancel) {
    GCancellable* cancellable = cancellable_of(cancel);
    Opened opened = open_service(cancellable);
    if (opened.error) return opened.error;
    ItemList found;
    if (auto error = search(opened.service.get(), entry, false, cancellable, found)) return error;
    if (g_cancellable_is_cancelled(cancellable)) return SecretError{false, kCancelled};
    // Every match is checked for a lock before any is deleted, so one locked item leaves all of
    // them in place.
    for (GList* node = found.items; node; node = node->next) {
        if (secret_item_get_locked(SECRET_ITEM(node->data))) return SecretError{false, kLocked};
    }
    // Deletion stops at the first failure; items before it are already gone.
    for (GList* node = found.items; node; node = node->next) {
        GError* error = nullptr;
        if (!secret_item_delete_sync(SECRET_ITEM(node->data), cancellable, &error)) return failure(error, "the item was not deleted");
    }
    return std::nullopt;
}

}  // namespace tarvo
