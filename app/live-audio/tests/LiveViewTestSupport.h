#pragma once

#include <QDir>
#include <QPixmap>
#include <QSettings>
#include <QTemporaryDir>
#include <QWidget>

#include <gtest/gtest.h>

namespace kivo::live_audio::testing {

// Points the user settings at a private folder for the life of the fixture.
class PrivateSettings {
public:
    PrivateSettings() {
        EXPECT_TRUE(folder_.isValid());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder_.filePath(QStringLiteral("config")));
        QSettings().clear();
    }
    ~PrivateSettings() { QSettings().clear(); }

private:
    QTemporaryDir folder_;
};

// Saves a picture of `widget` under the build tree's screenshots folder.
inline void saveScreenshot(QWidget& widget, const QString& name) {
    QDir().mkpath(QStringLiteral(KIVO_SCREENSHOT_DIR));
    widget.grab().save(QStringLiteral(KIVO_SCREENSHOT_DIR "/%1.png").arg(name));
}

} // namespace kivo::live_audio::testing
