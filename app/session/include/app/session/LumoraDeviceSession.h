#pragma once

#include "base/Uuid.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

namespace kivo::session {

// One signed-in device session as the service lists it (read only from JSON).
struct LumoraDeviceSession {
    base::Uuid sessionUuid;
    base::Uuid deviceUuid;
    QString clientId;
    std::optional<QString> deviceName;
    QString deviceType;
    std::optional<QString> osName;
    std::optional<QString> osVersion;
    std::optional<QString> appVersion;
    QDateTime lastSeenAt;
    std::optional<QDateTime> authTime;
    bool isCurrent = false;

    // The application that holds the session: this product's name for its three clients, the other
    // application's name for its two, otherwise "Quorvia".
    QString applicationName() const;

    // The device's own name unless it is blank or a product name, else `fallback` unless blank, else a name
    // from the kind of device and system, else "Device".
    QString deviceLabel(const std::optional<QString>& fallback = std::nullopt) const;

    // The system name and version joined by one space, the name not repeated when the version starts with
    // it; none when both are blank. Arguments take the place of the session's own values.
    std::optional<QString> systemLabel(const std::optional<QString>& name = std::nullopt,
                                       const std::optional<QString>& version = std::nullopt) const;

    friend bool operator==(const LumoraDeviceSession&, const LumoraDeviceSession&) = default;
};

// One page of the session list.
struct LumoraSessionPage {
    QList<LumoraDeviceSession> items;
    std::optional<base::Uuid> lastId;
    bool hasMore = false;
    std::optional<base::Uuid> currentSessionUuid;

    friend bool operator==(const LumoraSessionPage&, const LumoraSessionPage&) = default;

    // Reads the list answer {"data": page}, other members ignored. Keys are converted from snake_case,
    // UUIDs read in either letter case. Fails with LumoraDecodingError, or with HttpError
    // cannotParseResponse for a date neither ISO-8601 reading accepts.
    static LumoraSessionPage decodeEnvelope(const QByteArray& body);
};

} // namespace kivo::session
