/*
 * Puts a real main window on top of the fake services so that widget tests can find its children
 * by name, let pending work settle and save pictures of it. The colour scheme lives in a theme
 * instance shared by the process, so each fixture sets it before making its window.
 */
#pragma once

#include "app/shell/StandIns.h"
#include "Fakes.h"
#include "TestSupport.h"

#include "app/shell/KivoRoot.h"
#include "app/shell/MainWindow.h"
#include "app/ui/Theme.h"

#include <QApplication>
#include <QDialog>
#include <QPainter>
#include <QPixmap>
#include <QDir>
#include <QWidget>

namespace kivo::shell::testing {

// Lengths differ from row to row: number 0 lasts 61 s and number 2 lasts 183 s. The id is random,
// so a test that needs it must keep the row.
inline LibraryRow videoRow(int number, QString name = {}) {
    LibraryRow row;
    row.id = base::Uuid::random();
    row.name = name.isEmpty() ? QStringLiteral("Video %1").arg(number) : name;
    row.durationMs = 61'000LL * (number + 1);
    row.videoPath = QStringLiteral("/videos/%1.mp4").arg(number);
    return row;
}

// The main window on fakes, shown offscreen, signed in unless told otherwise.
struct WindowFixture : ModelFixture {
    std::unique_ptr<MainWindow> window;
    std::vector<std::string> chooserCalls;

    explicit WindowFixture(std::optional<QString> user = QStringLiteral("alice"), bool show = true,
                           ColorScheme scheme = ColorScheme::light)
        : ModelFixture(std::move(user)) {
        Theme::instance().setScheme(scheme);
        // Only notes that the chooser was asked for and gives no answer, so no import follows from
        // it.
        model->setFileChooser([this](auto) { chooserCalls.push_back("shown"); });
        window = std::make_unique<MainWindow>(*model, placeholderPages(), clock);
        if (show) {
            window->show();
            settle();
        }
    }
    // The window goes first because it was built on the model. The model goes here and not with
    // the base class, because its chooser writes to chooserCalls, which is destroyed before the
    // base.
    ~WindowFixture() {
        window.reset();
        model.reset();
    }

    // Searches at any depth by object name and gives null when no child of type T has that name.
    template <typename T = QWidget>
    T* find(const QString& name) const {
        return window->findChild<T*>(name);
    }

    // Once the account switch is over, the extra rounds deliver the events it left behind, so the
    // widgets are up to date.
    void settle() {
        async::testing::spinUntil([this] { return !model->switchingAccount(); });
        async::testing::spinRounds(10);
    }

    FakeCatalog& catalog() { return factory.library->catalogObject; }
};

// Saves a picture of `widget` under the build tree's screenshots folder.
// Dialogs open over the window are drawn in, centred, as the desktop would show them.
inline void saveScreenshot(QWidget& widget, const QString& name) {
    QDir().mkpath(QStringLiteral(KIVO_SCREENSHOT_DIR));
    QPixmap picture = widget.grab();
    QPainter painter(&picture);
    // Dialogs are windows of their own, so grabbing the widget leaves them out.
    for (QDialog* dialog : widget.findChildren<QDialog*>()) {
        if (!dialog->isVisible())
            continue;
        const QPixmap shown = dialog->grab();
        painter.fillRect(picture.rect(), QColor(0, 0, 0, 60));
        // Centred across, but with a third of the free height above: a dialog 500 high on a
        // picture 800 high starts at 100.
        painter.drawPixmap((picture.width() - shown.width()) / 2, (picture.height() - shown.height()) / 3, shown);
    }
    painter.end();
    picture.save(QStringLiteral(KIVO_SCREENSHOT_DIR "/%1.png").arg(name));
}

} // namespace kivo::shell::testing
