/*
 * Decides between the light and dark scheme and hands the result to Theme. The stored setting
 * comes first, then the preference last heard from the desktop portal over D-Bus, then light.
 * start() applies what is known at once, then subscribes to changes and asks for the current
 * value; both answers arrive later and end in setDesktopPreference(), which applies the scheme
 * again.
 */
#include "app/ui/Appearance.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QSettings>

namespace kivo::shell {

namespace {

const QString settingKey = QStringLiteral("kivo.appearance");
const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString portalInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString appearanceGroup = QStringLiteral("org.freedesktop.appearance");
const QString schemeKey = QStringLiteral("color-scheme");

// The portal's Read wraps the value in one variant more than ReadOne does.
QVariant unwrap(QVariant value) {
    // Unwraps as many layers as there are, so either depth of wrapping ends at the plain value.
    while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>())
        value = value.value<QDBusVariant>().variant();
    return value;
}

} // namespace

Appearance::Appearance(QObject* parent) : QObject(parent) {}

// Anything but the two exact words, "system" included, forces nothing and leaves the choice to the
// desktop.
std::optional<ColorScheme> Appearance::forcedScheme(const QString& setting) {
    if (setting == QLatin1String("dark"))
        return ColorScheme::dark;
    if (setting == QLatin1String("light"))
        return ColorScheme::light;
    return std::nullopt;
}

// Values other than 1 and 2 mean no preference. A reply that is not a number converts to 0 and
// ends here too.
std::optional<ColorScheme> Appearance::desktopScheme(uint value) {
    if (value == 1)
        return ColorScheme::dark;
    if (value == 2)
        return ColorScheme::light;
    return std::nullopt;
}

QString Appearance::setting() const { return QSettings().value(settingKey, QStringLiteral("system")).toString(); }

void Appearance::setSetting(const QString& value) {
    QSettings().setValue(settingKey, value);
    apply();
}

void Appearance::setDesktopPreference(std::optional<ColorScheme> scheme) {
    // Kept even while the setting forces a scheme, so a return to "system" takes effect without
    // asking the portal again.
    desktop_ = scheme;
    apply();
}

ColorScheme Appearance::effectiveScheme() const {
    if (auto forced = forcedScheme(setting()))
        return *forced;
    return desktop_.value_or(ColorScheme::light);
}

void Appearance::apply() { Theme::instance().setScheme(effectiveScheme()); }

void Appearance::start() {
    apply();
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return; // no desktop session: light unless the setting says otherwise
    // Subscribing before reading means a change made between the two is not missed.
    bus.connect(portalService, portalPath, portalInterface, QStringLiteral("SettingChanged"), this,
                SLOT(portalSettingChanged(QString, QString, QDBusVariant)));
    QDBusMessage read = QDBusMessage::createMethodCall(portalService, portalPath, portalInterface, QStringLiteral("Read"));
    read << appearanceGroup << schemeKey;
    // The call is asynchronous, so a slow portal does not hold up the start; it gives up after
    // 2000 ms.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(read, 2000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* finished) {
        finished->deleteLater();
        const QDBusMessage reply = finished->reply();
        // On an error or timeout the preference stays as it was.
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return;
        setDesktopPreference(desktopScheme(unwrap(reply.arguments().constFirst()).toUInt()));
    });
}

void Appearance::portalSettingChanged(const QString& group, const QString& key, const QDBusVariant& value) {
    // The portal sends this signal for its other settings too.
    if (group != appearanceGroup || key != schemeKey)
        return;
    setDesktopPreference(desktopScheme(unwrap(value.variant()).toUInt()));
}

} // namespace kivo::shell
