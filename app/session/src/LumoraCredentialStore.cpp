/*
 * Reads and writes credential items through a secret backend and turns its statuses into storage
 * errors. A missing item is an ordinary result, given as nullopt, while other failures are thrown.
 * It also builds and recognises the small JSON record, the tombstone, that marks a signed-out
 * session.
 */
#include "app/session/LumoraCredentialStore.h"

#include "app/session/LumoraSessionStorageError.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace kivo::session::credentialstore {

// Returns nullopt for data that is not a well-formed tombstone. A flag of false still decodes, so
// callers must look at the flag as well as at whether a value came back.
std::optional<Tombstone> decodeTombstone(const QByteArray& data) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    const QJsonValue flag = object.value(QStringLiteral("lumora_session_signed_out"));
    if (!flag.isBool())
        return std::nullopt;
    Tombstone tombstone{flag.toBool(), std::nullopt};
    const QJsonValue generation = object.value(QStringLiteral("generation"));
    // An absent or null generation is accepted as none, but one that is present and not a valid
    // Uuid string rejects the whole record.
    if (!generation.isUndefined() && !generation.isNull()) {
        if (!generation.isString())
            return std::nullopt;
        tombstone.generation = base::Uuid::parse(generation.toString().toStdString());
        if (!tombstone.generation)
            return std::nullopt;
    }
    return tombstone;
}

// Each call draws a new random generation, so two tombstones differ even for the same item. The
// Uuid text needs no JSON escaping.
QByteArray tombstoneData() {
    return QByteArray(R"({"lumora_session_signed_out":true,"generation":")") +
           QByteArray::fromStdString(base::Uuid::random().toString()) + QByteArray(R"("})");
}

std::optional<QByteArray> checkedData(SecretStatus status, const std::optional<QByteArray>& value) {
    if (status == secretStatus::itemNotFound)
        return std::nullopt;
    if (status != secretStatus::success)
        throwUnavailable(status);
    // Success without a value contradicts itself, so it counts as corrupt and not as missing.
    if (!value)
        throwCorrupt();
    return value;
}

std::optional<QByteArray> readItemData(SecretBackend& backend, const LumoraSecretQuery& query) {
    const SecretCopyResult copied = backend.copyItem(query);
    return checkedData(copied.status, copied.value);
}

// Updating first replaces an existing item in place; add runs only after itemNotFound and only if
// the caller allows it. Without addIfMissing, a missing item is thrown as unavailable with the
// itemNotFound status.
void writeItem(SecretBackend& backend, const LumoraSecretQuery& query, const QByteArray& data, bool addIfMissing) {
    const SecretStatus updated = backend.update(query, data);
    if (updated == secretStatus::success)
        return;
    if (updated != secretStatus::itemNotFound || !addIfMissing)
        throwUnavailable(updated);
    const SecretStatus added = backend.add(query, data);
    // Includes duplicateItem, which add answers when another writer created the item after the
    // update missed it.
    if (added != secretStatus::success)
        throwUnavailable(added);
}

void throwUnavailable(SecretStatus status) {
    throw LumoraSessionStorageError::unavailable(status);
}

void throwCorrupt() {
    throw LumoraSessionStorageError::corrupt();
}

void throwAccountChanged() {
    throw LumoraSessionStorageError::accountChanged();
}

// Rethrows to learn the type, so `error` must not be null. Other storage errors and foreign
// exceptions give false.
bool isCorrupt(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const LumoraSessionStorageError& storage) {
        return storage.kind() == LumoraSessionStorageError::Case::corrupt;
    } catch (...) {
        return false;
    }
}

} // namespace kivo::session::credentialstore
