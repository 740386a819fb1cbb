// The kivo executable: one window per user session; a second launch hands its arguments to the first.
#include "ApplicationServices.h"
#include "app/account/KivoProviderLogin.h"
#include "app/account/UserViewModel.h"
#include "StateDump.h"

#include "app/jobs/MotionSettings.h"
#include "app/jobs/VideoLanguages.h"
#include "app/shell/Appearance.h"
#include "app/shell/KivoApp.h"
#include "app/shell/KivoModel.h"
#include "app/shell/MainWindow.h"
#include "app/shell/SingleInstance.h"
#include "app/shell/StandIns.h"
#include "diagnostics/Diagnostics.h"

#include <QApplication>
#include <QDir>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QStyleFactory>

#include <cstdio>
#include <filesystem>

namespace {

// Qt's TLS backend reads only the system's certificate folders and ignores SSL_CERT_FILE, which OpenSSL's
// own tools honour. Certificates that file names are trusted in addition to the system's, so that a
// private certificate authority (a company proxy, a test server) can be added the usual way.
void trustCertificateFileFromEnvironment() {
    const QString file = qEnvironmentVariable("SSL_CERT_FILE");
    if (file.isEmpty())
        return;
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    if (configuration.addCaCertificates(file, QSsl::Pem, QSslCertificate::PatternSyntax::FixedString))
        QSslConfiguration::setDefaultConfiguration(configuration);
}

} // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    trustCertificateFileFromEnvironment();
    QCoreApplication::setOrganizationName(QStringLiteral("Kivo"));
    QCoreApplication::setApplicationName(QStringLiteral("Kivo"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KIVO_VERSION));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Quorvia Video Translator"));
    QGuiApplication::setDesktopFileName(QStringLiteral("kivo"));

    const QStringList arguments = application.arguments().mid(1);
    const QString workingDirectory = QDir::currentPath();
    kivo::shell::SingleInstance instance;
    if (instance.handOver(arguments, workingDirectory, 2000))
        return 0;
    if (!instance.listen()) {
        // Another launch won the race to listen: hand over to it.
        return instance.handOver(arguments, workingDirectory, 2000) ? 0 : 1;
    }

    // Diagnostics before anything records; without a folder the program runs without them.
    try {
        const QString caches = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
        diagnostics::Diagnostics::shared().configure(
            std::filesystem::path(caches.toStdString()) / "Kivo" / "Diagnostics", diagnostics::DiagnosticProcess::app,
            true);
    } catch (const std::exception&) {
    }

    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    kivo::shell::Appearance appearance;
    appearance.start();

    // Imports start their jobs in the language the desktop's own languages suggest.
    kivo::jobs::VideoLanguages::installDefaultTargetProvider();

    auto account = std::make_unique<kivo::account::UserViewModel>();
    auto* accountModel = account.get();
    kivo::shell::KivoApp app(std::move(account), kivo::app::applicationServices(*accountModel),
                             kivo::app::accountPages(*accountModel, appearance));
    // A web sign-in's callback comes back through a second launch; the text as handed over, since the
    // parsed URL has its scheme and host lower-cased already.
    QObject::connect(&instance, &kivo::shell::SingleInstance::argumentsReceived, accountModel,
                     [accountModel](const QStringList& handed, const QString& directory) {
                         for (const QString& argument : handed) {
                             if (kivo::shell::classifyLaunchArgument(argument, directory).kind ==
                                 kivo::shell::LaunchRequest::Kind::callback)
                                 accountModel->provider().deliverCallback(argument);
                         }
                     });
    QObject::connect(&instance, &kivo::shell::SingleInstance::argumentsReceived, &app,
                     [&app](const QStringList& handed, const QString& directory) {
                         app.handleArguments(handed, directory);
                         emit app.model().activationRequested();
                     });
    app.handleLaunchArguments(arguments, workingDirectory);

    // The secret store is read only after the window has been painted once.
    QObject::connect(&app.window(), &kivo::shell::MainWindow::firstPainted, accountModel, [accountModel] {
        kivo::app::installScreenAwake();
        kivo::jobs::MotionSettings::instance().queryDesktop();
        (void)accountModel->start();
    });
    QObject::connect(&app.window(), &kivo::shell::MainWindow::closed, &application, &QCoreApplication::quit);
    // The startup benchmark (bench/startup) asks to be told of the first paint, then ends the run.
    if (qEnvironmentVariableIsSet("KIVO_BENCH_FIRST_PAINT")) {
        QObject::connect(&app.window(), &kivo::shell::MainWindow::firstPainted, &application, [] {
            std::fputs("first-paint\n", stdout);
            std::fflush(stdout);
            QCoreApplication::exit(0);
        }, Qt::QueuedConnection);
    }
    // End-to-end tests read the window's state from standard output.
    kivo::app::startStateDumpIfAsked(app.window());
    application.setQuitOnLastWindowClosed(false);
    app.window().show();
    return application.exec();
}
