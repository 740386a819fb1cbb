#pragma once

#include <QObject> // first: moc parses the standard headers only after Qt's

#include "app/ui/Theme.h"

#include <QDBusVariant>
#include <QObject>
#include <QString>

#include <optional>

namespace kivo::shell {

// Chooses the colour scheme: the setting "kivo.appearance" forces one when it is exactly "dark" or
// "light"; otherwise the desktop's preference from the settings portal applies (light without one). A
// change of either repaints at once.
class Appearance : public QObject {
    Q_OBJECT

public:
    explicit Appearance(QObject* parent = nullptr);

    static std::optional<ColorScheme> forcedScheme(const QString& setting);
    // The portal's "color-scheme" value: 1 prefers dark, 2 prefers light, anything else no preference.
    static std::optional<ColorScheme> desktopScheme(uint value);

    // Applies the setting at once, then asks the portal without waiting and follows its changes.
    void start();

    QString setting() const;
    void setSetting(const QString& value);
    void setDesktopPreference(std::optional<ColorScheme> scheme);
    ColorScheme effectiveScheme() const;

private slots:
    void portalSettingChanged(const QString& group, const QString& key, const QDBusVariant& value);

private:
    void apply();

    std::optional<ColorScheme> desktop_;
};

} // namespace kivo::shell
