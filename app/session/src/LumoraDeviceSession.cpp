/*
 * Decodes one page of device sessions from a JSON response and derives the texts that name each
 * session's application, device and system. The bytes are parsed, their object keys rewritten to
 * camel case, and the result is read through Reader objects that carry a dotted path for error
 * messages. A member that is missing, null or of the wrong type where a value is needed ends the
 * decoding of the whole page. The labels are worked out on each call from the decoded fields, the
 * arguments and fixed name lists.
 */
#include "app/session/LumoraDeviceSession.h"

#include "app/session/HttpError.h"
#include "app/session/LumoraOtherApplication.h"
#include "app/session/LumoraSessionCoding.h"

#include "app/session/LumoraSessionResources.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace kivo::session {

namespace {

using Json = nlohmann::json;

// Rebuilds the tree recursively, changing object keys and leaving scalar values as they are. If
// two keys of one object convert to the same name, the one visited later replaces the earlier.
Json camelCaseKeys(const Json& value) {
    if (value.is_object()) {
        Json converted = Json::object();
        for (const auto& [key, member] : value.items())
            converted[sessioncoding::camelCaseKey(key)] = camelCaseKeys(member);
        return converted;
    }
    if (value.is_array()) {
        Json converted = Json::array();
        for (const auto& element : value)
            converted.push_back(camelCaseKeys(element));
        return converted;
    }
    return value;
}

// Member access with the decoder's failures: a missing required member, a null one, a wrong type.
class Reader {
public:
    // Keeps a reference to the object, so the JSON must outlive the Reader. The type is checked
    // first because find() on a non-object just returns end(), which would make each member look
    // missing.
    Reader(const Json& object, std::string path) : object_(object), path_(std::move(path)) {
        if (!object_.is_object())
            throw LumoraDecodingError("type_mismatch", path_);
    }

    // The returned reference points into the document, and absent and null members fail with
    // different codes.
    const Json& required(const char* key) const {
        const auto found = object_.find(key);
        if (found == object_.end())
            throw LumoraDecodingError("key_not_found", at(key));
        if (found->is_null())
            throw LumoraDecodingError("value_not_found", at(key));
        return *found;
    }
    // Absent and null both give a null pointer. The type is not checked here, so a present value
    // of the wrong type still throws in the callers.
    const Json* optional(const char* key) const {
        const auto found = object_.find(key);
        return found == object_.end() || found->is_null() ? nullptr : &*found;
    }

    QString text(const char* key) const { return textOf(required(key), key); }
    std::optional<QString> optionalText(const char* key) const {
        const Json* value = optional(key);
        return value ? std::optional(textOf(*value, key)) : std::nullopt;
    }
    base::Uuid uuid(const char* key) const { return uuidOf(required(key), key); }
    std::optional<base::Uuid> optionalUuid(const char* key) const {
        const Json* value = optional(key);
        return value ? std::optional(uuidOf(*value, key)) : std::nullopt;
    }
    QDateTime date(const char* key) const { return dateOf(required(key), key); }
    std::optional<QDateTime> optionalDate(const char* key) const {
        const Json* value = optional(key);
        return value ? std::optional(dateOf(*value, key)) : std::nullopt;
    }
    bool boolean(const char* key) const {
        const Json& value = required(key);
        if (!value.is_boolean())
            throw LumoraDecodingError("type_mismatch", at(key));
        return value.get<bool>();
    }

    // An empty path adds no dot: "data" at the top level, "data.items" one level down.
    std::string at(const char* key) const { return path_.empty() ? key : path_ + "." + key; }

private:
    QString textOf(const Json& value, const char* key) const {
        if (!value.is_string())
            throw LumoraDecodingError("type_mismatch", at(key));
        return QString::fromStdString(value.get<std::string>());
    }
    base::Uuid uuidOf(const Json& value, const char* key) const {
        if (!value.is_string())
            throw LumoraDecodingError("type_mismatch", at(key));
        const auto parsed = base::Uuid::parse(value.get<std::string>());
        if (!parsed)
            throw LumoraDecodingError("data_corrupted", at(key));
        return *parsed;
    }
    // A string that is no valid date throws HttpError, without the key path that a malformed Uuid
    // reports.
    QDateTime dateOf(const Json& value, const char* key) const {
        if (!value.is_string())
            throw LumoraDecodingError("type_mismatch", at(key));
        const auto parsed = sessioncoding::date(QString::fromStdString(value.get<std::string>()));
        if (!parsed)
            throw HttpError(HttpError::Code::cannotParseResponse);
        return *parsed;
    }

    const Json& object_;
    std::string path_;
};

// The path names the element, so a missing clientId in the third item is reported as
// "data.items.2.clientId". Fields are read in this order, and the first bad one decides the error.
LumoraDeviceSession readSession(const Json& value, const std::string& path) {
    const Reader reader(value, path);
    LumoraDeviceSession session;
    session.sessionUuid = reader.uuid("sessionUuid");
    session.deviceUuid = reader.uuid("deviceUuid");
    session.clientId = reader.text("clientId");
    session.deviceName = reader.optionalText("deviceName");
    session.deviceType = reader.text("deviceType");
    session.osName = reader.optionalText("osName");
    session.osVersion = reader.optionalText("osVersion");
    session.appVersion = reader.optionalText("appVersion");
    session.lastSeenAt = reader.date("lastSeenAt");
    session.authTime = reader.optionalDate("authTime");
    session.isCurrent = reader.boolean("isCurrent");
    return session;
}

// Blank text counts as absent, so callers can fall through to their next choice.
std::optional<QString> trimmedOrNone(const std::optional<QString>& text) {
    if (!text)
        return std::nullopt;
    QString trimmed = text->trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}

} // namespace

LumoraSessionPage LumoraSessionPage::decodeEnvelope(const QByteArray& body) {
    Json parsed;
    // Empty input is a parse error too, so an empty body ends as data_corrupted with an empty
    // path.
    try {
        parsed = Json::parse(body.constBegin(), body.constEnd());
    } catch (const Json::parse_error&) {
        throw LumoraDecodingError("data_corrupted", "");
    }
    // Must stay a named local: the readers and the items reference below point into it.
    const Json envelope = camelCaseKeys(parsed);
    const Reader top(envelope, "");
    const Reader data(top.required("data"), "data");
    const Json& items = data.required("items");
    if (!items.is_array())
        throw LumoraDecodingError("type_mismatch", "data.items");

    LumoraSessionPage page;
    // One unreadable item throws out of the loop, so no partial page is returned.
    for (std::size_t index = 0; index < items.size(); ++index)
        page.items.push_back(readSession(items[index], "data.items." + std::to_string(index)));
    page.lastId = data.optionalUuid("lastId");
    page.hasMore = data.boolean("hasMore");
    page.currentSessionUuid = data.optionalUuid("currentSessionUuid");
    return page;
}

// Identifiers are compared exactly and with case; one found in neither list gets the plain brand
// name.
QString LumoraDeviceSession::applicationName() const {
    for (const char* own : {"kivo-ios", "kivo-android", "kivo-macos"})
        if (clientId == QLatin1String(own))
            return localizedText("Quorvia Video Translator");
    for (const char* other : otherapplication::clientIDs)
        if (clientId == QLatin1String(other))
            return localizedText(otherapplication::displayName);
    return QStringLiteral("Quorvia");
}

// Takes the first usable choice: the session's own name, the fallback, then a name guessed from
// type and system. A deviceName of " Kivo " with no fallback, type "phone" and system "iOS" gives
// "iPhone".
QString LumoraDeviceSession::deviceLabel(const std::optional<QString>& fallback) const {
    if (const auto name = trimmedOrNone(deviceName)) {
        bool placeholder = false;
        // A device name that merely repeats a product name says nothing about the device, so it is
        // passed over. The match is exact after trimming; "kivo" in lower case would be shown as
        // it is.
        for (const char* product : {"Quorvia", "Kivo", "Video Translator by Quorvia"})
            placeholder = placeholder || *name == QLatin1String(product);
        for (const char* product : otherapplication::placeholderNames)
            placeholder = placeholder || *name == QLatin1String(product);
        if (!placeholder)
            return *name;
    }
    if (const auto given = trimmedOrNone(fallback))
        return *given;
    // An empty optional compares unequal to a string, so a session without osName falls through to
    // the generic label.
    if (deviceType == QLatin1String("tablet") && osName == QStringLiteral("iOS"))
        return QStringLiteral("iPad");
    if (deviceType == QLatin1String("phone") && osName == QStringLiteral("iOS"))
        return QStringLiteral("iPhone");
    if (osName == QStringLiteral("macOS"))
        return QStringLiteral("Mac");
    return localizedText("Device");
}

std::optional<QString> LumoraDeviceSession::systemLabel(const std::optional<QString>& name,
                                                        const std::optional<QString>& version) const {
    // An argument that is present but blank still hides the stored field and gives no text.
    const auto system = trimmedOrNone(name ? name : osName);
    auto release = trimmedOrNone(version ? version : osVersion);
    // Avoids naming the system twice: "macOS" with "macOS 14.5" leaves "14.5" and gives "macOS
    // 14.5". The space in the prefix keeps "iOS17" whole, and case is ignored.
    if (system && release && release->toLower().startsWith(system->toLower() + QLatin1Char(' ')))
        release = trimmedOrNone(release->mid(system->size()));
    if (system && release)
        return *system + QLatin1Char(' ') + *release;
    if (system)
        return system;
    return release;
}

} // namespace kivo::session
