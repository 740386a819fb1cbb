/*
 * Decides which address the API client talks to: the text value KivoAPIURL of an optional settings
 * file, or else the address fixed at build time. A value from the file has to pass
 * acceptedBaseURL, which wants https, or plain http to this same machine.
 */
#include "app/api/KivoConfiguration.h"

#include "app/api/KivoFailure.h"

#include <diagnostics/Diagnostics.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QSettings>

#include <atomic>

#ifndef KIVO_API_BASE_URL
#error "KIVO_API_BASE_URL must be set by the build"
#endif

namespace kivo::api::KivoConfiguration {

namespace {

std::atomic<bool> refusalLogged{false};

// exchange returns the previous value in one atomic step, so just one of several concurrent
// callers writes the record, although the address may be looked up for every request.
void logRefusalOnce() {
    if (refusalLogged.exchange(true))
        return;
    LUMORA_RECORD(diagnostics::DiagnosticLevel::error, diagnostics::DiagnosticCategory::network,
                  "configuration.api_url_refused", "Kivo/KivoConfiguration");
}

} // namespace

QUrl builtInAPIBaseURL() { return QUrl(QStringLiteral(KIVO_API_BASE_URL)); }

// Without an application object the directory is unknown; the empty result makes apiBaseURL skip
// the file.
QString infoFilePath() {
    if (!QCoreApplication::instance())
        return {};
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("../share/kivo/info.ini"));
}

bool isLoopbackHost(const QUrl& url) {
    const QString host = url.host();
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    // Only a numeric address parses here. Any other host name gives a null address and is refused
    // without a name lookup.
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

std::optional<QUrl> acceptedBaseURL(const QString& text) {
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    if (text.trimmed().isEmpty() || !url.isValid() || url.isRelative() || url.host().isEmpty())
        return std::nullopt;
    // QUrl keeps schemes in lower case, so "HTTPS" is accepted here as the same scheme.
    if (url.scheme() == QLatin1String("https"))
        return url;
    if (url.scheme() == QLatin1String("http") && isLoopbackHost(url))
        return url;
    return std::nullopt;
}

QUrl apiBaseURL(const QString& file) {
    if (!file.isEmpty() && QFileInfo(file).isFile()) {
        const QSettings info(file, QSettings::IniFormat);
        const QVariant value = info.value(QStringLiteral("KivoAPIURL"));
        // Only a text value counts; anything else (a list, say) is ignored like a missing key.
        if (value.isValid() && value.typeId() == QMetaType::QString) {
            if (auto accepted = acceptedBaseURL(value.toString()))
                return *accepted;
            // A refused value is an error and does not fall back to the built-in address, so a
            // mistyped setting cannot silently send requests to a different server.
            logRefusalOnce();
            throw KivoFailure("configuration_missing", 0);
        }
    }
    return builtInAPIBaseURL();
}

QUrl apiBaseURL() { return apiBaseURL(infoFilePath()); }

} // namespace kivo::api::KivoConfiguration
