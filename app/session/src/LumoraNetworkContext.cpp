/*
 * Describes the client to the server in a set of request headers. The values are collected once
 * when the context is built, and each is filtered whenever headers are produced, so an unusable
 * one drops its header and the request still goes out. Both apply() overloads add these headers to
 * a request, and a request ID if it has none yet.
 */
#include "app/session/LumoraNetworkContext.h"

#include "app/session/HttpRequest.h"
#include "base/Uuid.h"

#include <QNetworkRequest>
#include <QSysInfo>
#include <QVersionNumber>

namespace kivo::session {

namespace {

// Counted after trimming and inclusive: 128 bytes pass, 129 drop the header.
constexpr qsizetype maximumHeaderBytes = 128;

std::optional<QByteArray> headerValue(const QString& value) {
    // Trimming covers blanks and line breaks at both ends; what stays must be printable ASCII.
    const QByteArray bytes = value.trimmed().toUtf8();
    if (bytes.isEmpty() || bytes.size() > maximumHeaderBytes)
        return std::nullopt;
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        // UTF-8 bytes of non-ASCII characters are 0x80 or above, so a single accented letter
        // rejects the whole value; nothing is cut or replaced.
        if (u < 0x20 || u > 0x7E)
            return std::nullopt;
    }
    return bytes;
}

QByteArray newRequestID() { return QByteArray::fromStdString(base::Uuid::random().toString()).toLower(); }

} // namespace

LumoraNetworkContext::LumoraNetworkContext(QString clientID, QString platform, std::optional<QString> version,
                                           std::optional<QString> build, std::optional<QString> osVersion)
    : clientID(std::move(clientID)), platform(std::move(platform)), version(std::move(version)),
      build(std::move(build)), osVersion(std::move(osVersion)) {}

// Version and build come from macros set at build time; without them they stay absent and no
// header is sent for them.
LumoraNetworkContext LumoraNetworkContext::current(const QString& clientTag) {
    std::optional<QString> version;
    std::optional<QString> build;
#ifdef KIVO_APP_VERSION
    version = QStringLiteral(KIVO_APP_VERSION);
#endif
#ifdef KIVO_APP_BUILD
    if (const QString number = QStringLiteral(KIVO_APP_BUILD); !number.isEmpty())
        build = number;
#endif
    return current(clientTag, std::move(version), std::move(build));
}

LumoraNetworkContext LumoraNetworkContext::current(const QString& clientTag, std::optional<QString> version,
                                                   std::optional<QString> build) {
    return LumoraNetworkContext(clientTag, QStringLiteral("Linux"), std::move(version), std::move(build),
                                osVersionOf(QSysInfo::kernelVersion()));
}

// Gives three parts in all cases: "6.8" becomes "6.8.0", a fourth number is dropped, and text with
// no leading number gives "0.0.0".
QString LumoraNetworkContext::osVersionOf(const QString& kernelVersion) {
    // "6.1.0-18-amd64" -> 6.1.0; the leading run of dotted numbers only.
    const QVersionNumber number = QVersionNumber::fromString(kernelVersion);
    return QStringLiteral("%1.%2.%3").arg(number.majorVersion()).arg(number.minorVersion()).arg(number.microVersion());
}

LumoraHeaders LumoraNetworkContext::headers() const {
    const std::pair<const char*, std::optional<QString>> pairs[] = {
        {"X-Client-ID", clientID},       {"X-Client-Platform", platform}, {"X-Client-Version", version},
        {"X-Client-Build", build},       {"X-OS-Version", osVersion},
    };
    LumoraHeaders result;
    for (const auto& [name, value] : pairs) {
        if (!value)
            continue;
        // A value that fails the filter is skipped silently, including the client ID and platform.
        if (auto bytes = headerValue(*value))
            result.insert(QByteArray(name), *bytes);
    }
    return result;
}

void LumoraNetworkContext::apply(HttpRequest& request) const {
    const LumoraHeaders all = headers();
    for (auto it = all.cbegin(); it != all.cend(); ++it)
        request.setHeader(it.key(), it.value());
    // An ID that is already present is kept, so applying the context again to the same request
    // does not change it.
    if (!request.hasHeader("X-Request-ID"))
        request.setHeader("X-Request-ID", newRequestID());
}

void LumoraNetworkContext::apply(QNetworkRequest& request) const {
    const LumoraHeaders all = headers();
    // setRawHeader() replaces a header of the same name, so the context wins over values set
    // earlier.
    for (auto it = all.cbegin(); it != all.cend(); ++it)
        request.setRawHeader(it.key(), it.value());
    if (!request.hasRawHeader("X-Request-ID"))
        request.setRawHeader("X-Request-ID", newRequestID());
}

} // namespace kivo::session
