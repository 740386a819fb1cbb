// The kivo executable: one window per user session; a second launch hands its arguments to the first.
// It links nothing of the media, network and storage code: the rest of the program (the services module)
// is loaded on a worker while the window is made, and started once the window has been painted, so the
// window shows about as fast as an empty one.
#include "app/ui/Appearance.h"
#include "app/ui/KivoStyle.h"
#include "app/shell/MainWindow.h"
#include "app/shell/QtMessageLog.h"
#include "app/shell/ServicesLoader.h"
#include "app/shell/SingleInstance.h"

#include <QApplication>
#include <QDir>
#include <QMessageBox>

#include <QAbstractItemView>
#include <QEvent>
#include <QWidget>

#include <fontconfig/fontconfig.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

namespace {

// Watches paints for the first usable page: the home page's list painted with rows (its thumbnails are
// asked for as the rows paint), or the sign-in page when nobody is signed in. Reports it (with the rows the
// list holds) once on standard output and quits.
class FirstPageWatch : public QObject {
protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (done_ || event->type() != QEvent::Paint || !watched->isWidgetType())
            return false;
        const auto* widget = static_cast<QWidget*>(watched);
        QByteArray page;
        if (widget->objectName() == QLatin1String("page.signIn")) {
            page = "sign-in";
        } else if (const auto* list = qobject_cast<const QAbstractItemView*>(widget->parentWidget());
                   list && list->viewport() == widget && list->objectName() == QLatin1String("library.list") &&
                   list->model() && list->model()->rowCount() > 0) {
            for (const QObject* up = list; up; up = up->parent()) {
                if (up->objectName() == QLatin1String("library.home")) {
                    page = "home " + QByteArray::number(list->model()->rowCount());
                    break;
                }
            }
        }
        if (!page.isEmpty() && widget->isVisible()) {
            done_ = true;
            // After this paint and its children's.
            QMetaObject::invokeMethod(qApp, [page] {
                std::printf("first-page %s\n", page.constData());
                std::fflush(stdout);
                QCoreApplication::exit(0);
            }, Qt::QueuedConnection);
        }
        return false;
    }

private:
    bool done_ = false;
};

} // namespace

int main(int argc, char** argv) {
    // First: Qt may already speak while it starts its platform.
    kivo::shell::QtMessageLog::install();
    QApplication application(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Kivo"));
    QCoreApplication::setApplicationName(QStringLiteral("Kivo"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KIVO_VERSION));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Quorvia Video Translator"));
    QGuiApplication::setDesktopFileName(QStringLiteral("kivo"));

    QStringList arguments = application.arguments().mid(1);
    const QString workingDirectory = QDir::currentPath();
    // Started by an update: the instance it replaces still listens while it quits, and would take (and
    // drop) this launch's hand-over. Wait for it to go first.
    if (const auto replaced = kivo::shell::takeReplacingArgument(arguments)) {
        std::fputs("Kivo is waiting for the previous instance to quit.\n", stderr);
        std::fflush(stderr);
        kivo::shell::waitForProcessEnd(*replaced, std::chrono::seconds(60));
    }
    kivo::shell::SingleInstance instance;
    if (instance.handOver(arguments, workingDirectory, 2000))
        return 0;
    if (!instance.listen()) {
        // Another launch won the race to listen: hand over to it.
        if (instance.handOver(arguments, workingDirectory, 2000))
            return 0;
        const QString message = instance.failure().isEmpty()
                                    ? QObject::tr("Kivo cannot start: another Kivo is running but does not answer.")
                                    : instance.failure();
        std::fprintf(stderr, "%s\n", qUtf8Printable(message));
        if (!instance.failureDetail().isEmpty())
            std::fprintf(stderr, "%s\n", qUtf8Printable(instance.failureDetail()));
        if (QGuiApplication::platformName() != QLatin1String("offscreen"))
            QMessageBox::critical(nullptr, QGuiApplication::applicationDisplayName(), message);
        return 1;
    }

    // The font configuration (dozens of files parsed) loads on a worker while the window is made; the
    // window's first layout would otherwise load it on this thread.
    std::jthread fontConfiguration([] { FcInit(); });
    // Meanwhile the module begins reading the stored account and the library, which the first page needs.
    const QStringList modules = kivo::shell::ServicesLoader::candidates(QCoreApplication::applicationDirPath());
    kivo::shell::ServicesPreload preload(modules);

    QApplication::setStyle(new kivo::shell::KivoStyle);
    kivo::shell::Appearance appearance;
    appearance.start();

    kivo::shell::MainWindow window;
    QObject::connect(&window, &kivo::shell::MainWindow::closed, &application, &QCoreApplication::quit);
    // Hand-overs from here on wait for the services.
    kivo::shell::ServicesLoader services(
        kivo::shell::BootContext{&window, &instance, &appearance, arguments, workingDirectory, {}, {}});
    // The services start only once the window has been painted.
    QObject::connect(&window, &kivo::shell::MainWindow::firstPainted, &services, [&services, &preload, modules] {
        preload.wait();
        services.load(modules);
    }, Qt::QueuedConnection);
    std::unique_ptr<QObject> firstPage;
    if (qEnvironmentVariableIsSet("KIVO_BENCH_FIRST_PAGE")) {
        // The startup benchmark (bench/startup) asks to be told when the first page a user can work with
        // has been painted, then ends the run.
        firstPage = std::make_unique<FirstPageWatch>();
        application.installEventFilter(firstPage.get());
    }
    application.setQuitOnLastWindowClosed(false);
    window.show();
    const int result = application.exec();
    services.stop(); // the services end while the window is still there
    return result;
}
