// libsecret comes first: GLib's headers must not see Qt's keyword macros.
#include <libsecret/secret.h>

#include "app/session/LibsecretBackend.h"

#include "app/session/LumoraSessionTransaction.h"

#include "base/SafeFile.h"
#include "diagnostics/Diagnostics.h"

#include <memory>
#include <string>

namespace kivo::session {

namespace {

const SecretSchema& itemSchema() {
    static const SecretSchema schema = {
        "org.kivo.GenericPassword",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return schema;
}

struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct TableFree {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using TablePtr = std::unique_ptr<GHashTable, TableFree>;

struct ItemsFree {
    void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};
using ItemsPtr = std::unique_ptr<GList, ItemsFree>;

struct ValueFree {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueFree>;

TablePtr attributesOf(const LumoraSecretQuery& query) {
    TablePtr table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    g_hash_table_insert(table.get(), g_strdup("service"), g_strdup(query.service.toUtf8().constData()));
    g_hash_table_insert(table.get(), g_strdup("account"), g_strdup(query.account.toUtf8().constData()));
    return table;
}

// Reads may wait on the user (a locked keyring's prompt) or on a service that does not answer; the process
// cancels them as it ends. Kept for the life of the process.
GCancellable* readCancellable() {
    static GCancellable* const cancellable = g_cancellable_new();
    return cancellable;
}

SecretStatus statusOf(const GError* error) {
    if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED) ||
        g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
        return secretStatus::interactionNotAllowed;
    if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT))
        return secretStatus::itemNotFound;
    if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR)
        return secretStatus::notAvailable; // no bus, no provider, or the connection went away
    return secretStatus::internalFailure;
}

// Finds the items of `query`. `flags` decide whether locked items are unlocked and secrets loaded.
SecretStatus search(const LumoraSecretQuery& query, SecretSearchFlags flags, ItemsPtr& items) {
    GError* rawError = nullptr;
    const TablePtr attributes = attributesOf(query);
    items.reset(secret_service_search_sync(nullptr, &itemSchema(), attributes.get(), flags, readCancellable(), &rawError));
    if (rawError) {
        const ErrorPtr error(rawError);
        items.reset();
        return statusOf(error.get());
    }
    return items ? secretStatus::success : secretStatus::itemNotFound;
}

QByteArray bytesOf(SecretValue& value) {
    gsize length = 0;
    const gchar* bytes = secret_value_get(&value, &length);
    return QByteArray(bytes, static_cast<qsizetype>(length));
}

} // namespace

void LibsecretBackend::cancelReads() { g_cancellable_cancel(readCancellable()); }

LibsecretBackend::LibsecretBackend(std::function<std::filesystem::path()> lockFolder)
    : lockFolder_(std::move(lockFolder)) {}

SecretStatus LibsecretBackend::reported(SecretStatus status) {
    if (status != secretStatus::success && status != secretStatus::itemNotFound &&
        status != secretStatus::duplicateItem && !reportedUnavailable_.exchange(true)) {
        using namespace diagnostics;
        LUMORA_RECORD(DiagnosticLevel::error, DiagnosticCategory::auth, "keychain.unavailable",
                      "LumoraSession/LibsecretBackend", {"status", static_cast<std::int64_t>(status)});
    }
    return status;
}

SecretCopyResult LibsecretBackend::copyItem(const LumoraSecretQuery& query) {
    // The common case in one search and one secret transfer: no item objects, each of which would fetch its
    // properties over the bus first. A locked item is unlocked on the way, as a search with unlocking would.
    GError* rawError = nullptr;
    const TablePtr attributes = attributesOf(query);
    const ValuePtr found(secret_password_lookupv_binary_sync(&itemSchema(), attributes.get(), readCancellable(), &rawError));
    if (rawError) {
        const ErrorPtr error(rawError);
        return {reported(statusOf(error.get())), std::nullopt};
    }
    if (found)
        return {secretStatus::success, bytesOf(*found)};
    // Nothing came back: no such item, or one that stayed locked (its prompt dismissed), which the lookup
    // does not tell apart. Look again without prompting a second time.
    ItemsPtr items;
    const SecretStatus searched = search(query, SECRET_SEARCH_LOAD_SECRETS, items);
    if (searched != secretStatus::success)
        return {reported(searched), std::nullopt};
    auto* item = static_cast<SecretItem*>(items->data);
    if (secret_item_get_locked(item))
        return {reported(secretStatus::interactionNotAllowed), std::nullopt};
    const ValuePtr value(secret_item_get_secret(item));
    if (!value)
        return {reported(secretStatus::interactionNotAllowed), std::nullopt};
    return {secretStatus::success, bytesOf(*value)};
}

SecretStatus LibsecretBackend::itemStatus(const LumoraSecretQuery& query) {
    ItemsPtr items;
    return reported(search(query, SECRET_SEARCH_NONE, items));
}

SecretStatus LibsecretBackend::update(const LumoraSecretQuery& query, const QByteArray& value) {
    ItemsPtr items;
    const SecretStatus found =
        search(query, static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK), items);
    if (found != secretStatus::success)
        return reported(found);
    const ValuePtr secret(secret_value_new(value.constData(), value.size(), "application/octet-stream"));
    for (GList* entry = items.get(); entry; entry = entry->next) {
        auto* item = static_cast<SecretItem*>(entry->data);
        if (secret_item_get_locked(item))
            return reported(secretStatus::interactionNotAllowed);
        GError* rawError = nullptr;
        if (!secret_item_set_secret_sync(item, secret.get(), nullptr, &rawError)) {
            const ErrorPtr error(rawError);
            // An item deleted by someone else between the search and the write is "not found".
            ItemsPtr still;
            if (search(query, SECRET_SEARCH_NONE, still) == secretStatus::itemNotFound)
                return secretStatus::itemNotFound;
            return reported(error ? statusOf(error.get()) : secretStatus::internalFailure);
        }
    }
    return secretStatus::success;
}

SecretStatus LibsecretBackend::add(const LumoraSecretQuery& query, const QByteArray& value) {
    std::filesystem::path location;
    try {
        location = lockFolder_() / addLockName;
    } catch (...) {
        return reported(secretStatus::lockFailed);
    }
    try {
        SessionFileLock lock(location);
        ItemsPtr items;
        const SecretStatus found = search(query, SECRET_SEARCH_NONE, items);
        if (found == secretStatus::success)
            return secretStatus::duplicateItem;
        if (found != secretStatus::itemNotFound)
            return reported(found);
        const ValuePtr secret(secret_value_new(value.constData(), value.size(), "application/octet-stream"));
        const TablePtr attributes = attributesOf(query);
        const std::string label = (query.service + QStringLiteral(" (") + query.account + QStringLiteral(")")).toStdString();
        GError* rawError = nullptr;
        if (!secret_password_storev_binary_sync(&itemSchema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                                label.c_str(), secret.get(), nullptr, &rawError)) {
            const ErrorPtr error(rawError);
            return reported(error ? statusOf(error.get()) : secretStatus::internalFailure);
        }
        return secretStatus::success;
    } catch (const base::FileError&) {
        return reported(secretStatus::lockFailed);
    }
}

} // namespace kivo::session
