// The kivo executable: one window per user session; a second launch hands its arguments to the first.
// It links nothing of the media, network and storage code: the rest of the program (the services module)
// is loaded on a worker while the window is made, and started once the window has been painted, so the
// window shows about as fast as an empty one.
#include "app/ui/Appearance.h"
#include "app/ui/KivoStyle.h"
#include "app/shell/MainWindow.h"
#include "app/shell/QtMessageLog.h"
#include "app/shell/QuitSignals.h"
#include "app/shell/ServicesLoader.h"
#include "app/shell/SingleInstance.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QMessageBox>
#include <QTimer>

#include <QAbstractItemView>
#include <QEvent>
#include <QWidget>

#include <fontconfig/fontconfig.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;

// How long a launch waits for the running instance to take its arguments: one still starting answers once
// its window's thread is free.
constexpr int handOverLimitMs = 10'000;
// How long a launch waits for a closing instance to end (its exit waits for work to stop, 10 s at most).
constexpr std::chrono::milliseconds lockWaitLimit = 20s;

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
    // From here on SIGTERM and SIGINT close the window as File > Quit does.
    kivo::shell::QuitSignals quitSignals;
    // Started by an update: the instance it replaces may still listen while it quits, and would take (and
    // drop) this launch's hand-over, so this launch waits for its lock instead. Only a process of this user
    // that runs this program is waited for.
    const auto replaced = kivo::shell::takeReplacingArgument(arguments);
    const bool replacing = replaced && kivo::shell::isOwnProgramProcess(*replaced);
    using Claim = kivo::shell::SingleInstance::Claim;
    using Delivery = kivo::shell::SingleInstance::Delivery;
    kivo::shell::SingleInstance instance;
    const auto refuse = [](const QString& message, const QString& detail) {
        std::fprintf(stderr, "%s\n", qUtf8Printable(message));
        if (!detail.isEmpty())
            std::fprintf(stderr, "%s\n", qUtf8Printable(detail));
        if (QGuiApplication::platformName() != QLatin1String("offscreen"))
            QMessageBox::critical(nullptr, QGuiApplication::applicationDisplayName(), message);
        return 1;
    };
    // The lock comes before anything of the library is read: one process per user, and so per library.
    const Claim claim = instance.claim();
    if (claim == Claim::failed)
        return refuse(instance.failure(), instance.failureDetail());
    if (claim == Claim::taken && !replacing) {
        // A running instance that is busy starting may take a while to answer.
        switch (instance.deliver(arguments, workingDirectory, handOverLimitMs)) {
        case Delivery::taken:
            return 0;
        case Delivery::noAnswer:
            return refuse(QObject::tr("Kivo cannot start: another Kivo is running but does not answer."), {});
        case Delivery::nobody:
            break; // it is closing: this launch waits for it below, with its window shown
        }
    }
    if (claim == Claim::taken) {
        std::fputs("Kivo is waiting for the previous instance to quit.\n", stderr);
        std::fflush(stderr);
    }

    // The font configuration (dozens of files parsed) loads on a worker while the window is made; the
    // window's first layout would otherwise load it on this thread.
    std::jthread fontConfiguration([] { FcInit(); });
    // Meanwhile the module begins reading the stored account and the library, which the first page needs;
    // not before this process holds the lock.
    const QStringList modules = kivo::shell::ServicesLoader::candidates(QCoreApplication::applicationDirPath());
    std::optional<kivo::shell::ServicesPreload> preload;
    if (claim == Claim::owner)
        preload.emplace(modules);

    QApplication::setStyle(new kivo::shell::KivoStyle);
    kivo::shell::Appearance appearance;
    appearance.start();

    kivo::shell::MainWindow window;
    QObject::connect(&window, &kivo::shell::MainWindow::closed, &application, &QCoreApplication::quit);
    // A closing instance takes no more hand-overs: a launch meanwhile waits for it to end and then starts.
    QObject::connect(&window, &kivo::shell::MainWindow::closing, &instance, &kivo::shell::SingleInstance::stopListening);
    QObject::connect(&quitSignals, &kivo::shell::QuitSignals::received, &window, &QWidget::close);
    // Hand-overs from here on wait for the services.
    kivo::shell::ServicesLoader services(
        kivo::shell::BootContext{&window, &instance, &appearance, arguments, workingDirectory, {}, {}});
    // The services start once the window has been painted and this process holds the lock.
    bool painted = false;
    const auto startServices = [&services, &preload, &painted, modules] {
        if (!painted || !preload || services.isStarted())
            return;
        preload->wait();
        services.load(modules);
    };
    QObject::connect(&window, &kivo::shell::MainWindow::firstPainted, &services, [&painted, startServices] {
        painted = true;
        startServices();
    }, Qt::QueuedConnection);
    // The previous instance is closing: its lock is waited for with this window shown.
    QTimer waiting;
    if (claim == Claim::taken) {
        const QDeadlineTimer deadline(lockWaitLimit);
        QObject::connect(&waiting, &QTimer::timeout, &window, [&, deadline] {
            switch (instance.claim()) {
            case Claim::owner:
                waiting.stop();
                preload.emplace(modules);
                startServices();
                return;
            case Claim::failed:
                waiting.stop();
                window.showFailure(instance.failure());
                std::fprintf(stderr, "%s\n", qUtf8Printable(instance.failureDetail()));
                return;
            case Claim::taken:
                break;
            }
            // An instance that was starting, not closing, listens by now: this launch goes to it after all.
            if (!replacing && instance.deliver(arguments, workingDirectory, 1000) == Delivery::taken) {
                waiting.stop();
                QCoreApplication::exit(0);
                return;
            }
            if (deadline.hasExpired()) {
                waiting.stop();
                const QString message = QObject::tr("Kivo cannot start while another Kivo is still closing. Close this "
                                                    "window and start Kivo again in a moment.");
                window.showFailure(message);
                std::fprintf(stderr, "%s\n", qUtf8Printable(message));
            }
        });
        waiting.start(100);
    }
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
    instance.stopListening();
    services.stop(); // the services end while the window is still there
    return result;
}
