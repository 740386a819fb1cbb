#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

#include <optional>

class QNetworkRequest;

namespace kivo::session {

class HttpRequest;

// Header name to value; names are compared as given (the context only writes its own fixed names).
using LumoraHeaders = QMap<QByteArray, QByteArray>;

// Who is calling: the identity headers every request to the cloud service carries.
struct LumoraNetworkContext {
    QString clientID;
    QString platform;
    std::optional<QString> version;
    std::optional<QString> build;
    std::optional<QString> osVersion;

    LumoraNetworkContext(QString clientID, QString platform, std::optional<QString> version,
                         std::optional<QString> build, std::optional<QString> osVersion);

    // The running application: version and build from the build configuration, "Linux" and the kernel's
    // major.minor.patch for this machine.
    static LumoraNetworkContext current(const QString& clientTag);
    // The same with the application's version and build given by the caller.
    static LumoraNetworkContext current(const QString& clientTag, std::optional<QString> version,
                                        std::optional<QString> build);

    // The kernel version as major.minor.patch, missing numbers as 0.
    static QString osVersionOf(const QString& kernelVersion);

    // At most five entries; a value that is empty after trimming, longer than 128 bytes or not printable
    // ASCII is left out.
    LumoraHeaders headers() const;

    // Sets every header (replacing what is there), then an "X-Request-ID" of a new lower-case UUID unless
    // the request has one.
    void apply(HttpRequest& request) const;
    void apply(QNetworkRequest& request) const;
};

} // namespace kivo::session
