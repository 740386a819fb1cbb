/*
 * Builds web page addresses from a compiled-in base URL that a configuration file can override.
 */
#include "app/account/KivoWebPages.h"

#include "app/api/KivoConfiguration.h"

#include <QFileInfo>
#include <QSettings>

namespace kivo::account::KivoWebPages {

std::optional<QUrl> baseURL(const QString& configurationFile) {
    QString text = QStringLiteral(KIVO_WEB_BASE_URL);
    if (!configurationFile.isEmpty() && QFileInfo(configurationFile).isFile()) {
        const QSettings info(configurationFile, QSettings::IniFormat);
        const QVariant value = info.value(QStringLiteral("KivoWebURL"));
        // A value that is not a plain string, such as a comma-separated list, leaves the
        // compiled-in address in force.
        if (value.isValid() && value.typeId() == QMetaType::QString)
            text = value.toString();
    }
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty() || url.hasQuery() ||
        url.hasFragment())
        return std::nullopt;
    return url;
}

std::optional<QUrl> baseURL() { return baseURL(api::KivoConfiguration::infoFilePath()); }

std::optional<QUrl> page(const char* path) {
    auto base = baseURL();
    if (!base)
        return std::nullopt;
    QString joined = base->path();
    // The base's trailing slashes go, so "/app/" and "/terms" give "/app/terms". The given path
    // must bring its own leading slash.
    while (joined.endsWith(QLatin1Char('/')))
        joined.chop(1);
    base->setPath(joined + QString::fromLatin1(path));
    return base;
}

} // namespace kivo::account::KivoWebPages
