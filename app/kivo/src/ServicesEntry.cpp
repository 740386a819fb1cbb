// The services module: everything of the program beyond its first frame. The program loads it after the
// window has been painted once and calls its one entry.
#include "ApplicationServices.h"
#include "StateDump.h"

#include "app/account/KivoProviderLogin.h"
#include "app/account/UserViewModel.h"
#include "app/jobs/MotionSettings.h"
#include "app/jobs/VideoLanguages.h"
#include "app/shell/KivoApp.h"
#include "app/shell/KivoModel.h"
#include "app/shell/QtMessageLog.h"
#include "app/shell/ServicesLoader.h"
#include "app/shell/SingleInstance.h"
#include "base/DetachedWorkers.h"
#include "base/OpenSslLibraries.h"
#include "diagnostics/Diagnostics.h"

#include <QStandardPaths>

#include <sqlite3.h>

#include <dlfcn.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>

namespace {

// OpenSSL's libraries, which Qt's TLS backend loads by name with the first connection, are loaded and
// started on a worker while the services are made, so that the first connection need not wait for them.
// The worker touches OpenSSL alone, never Qt's TLS objects.
void preloadTls() {
    base::runDetached([] {
        void* ssl = ::dlopen(base::libsslSoname, RTLD_NOW | RTLD_LOCAL);
        if (!ssl)
            return; // Qt reports a missing TLS library itself when it needs one
        using Start = int (*)(std::uint64_t, const void*);
        if (auto start = reinterpret_cast<Start>(::dlsym(ssl, "OPENSSL_init_ssl")))
            (void)start(0, nullptr);
        // Kept loaded, as Qt will load it again.
    });
}

// Holds the app for the program; deleting it ends the services.
class Services : public QObject {
public:
    ~Services() override {
        app.reset();
        composition.reset();
        // A store closed just now finishes on its own worker; OpenSSL's exit teardown must not run under it.
        (void)base::waitForDetachedWorkers(std::chrono::seconds(5));
    }

    std::unique_ptr<kivo::app::ApplicationComposition> composition;
    std::unique_ptr<kivo::shell::KivoApp> app;
};

QObject* start(kivo::shell::BootContext& context) {
    // Before SQLite's first use: without its allocation counters every allocation of every connection no
    // longer takes one process-wide lock, which the library's reads of all its stores at start contend for.
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    preloadTls();
    // Diagnostics before anything records (nothing does before the services); without a folder the
    // program runs without them.
    try {
        const QString caches = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
        diagnostics::Diagnostics::shared().configure(
            std::filesystem::path(caches.toStdString()) / "Kivo" / "Diagnostics", diagnostics::DiagnosticProcess::app,
            true);
    } catch (const std::exception&) {
    }
    // Qt's own messages: their kind to the diagnostics, never their text (it may hold addresses or paths).
    kivo::shell::QtMessageLog::setSink([](QtMsgType type) {
        using diagnostics::DiagnosticLevel;
        const bool debug = type == QtDebugMsg || type == QtInfoMsg;
        const diagnostics::StaticText kind = type == QtDebugMsg    ? diagnostics::StaticText("debug")
                                             : type == QtInfoMsg    ? diagnostics::StaticText("info")
                                             : type == QtWarningMsg ? diagnostics::StaticText("warning")
                                                                    : diagnostics::StaticText("critical");
        LUMORA_RECORD(debug ? DiagnosticLevel::debug : DiagnosticLevel::warning, diagnostics::DiagnosticCategory::app,
                      "qt.message", "Kivo/QtMessageLog", {"type", kind});
    });
    // The stored session is read (a round trip to the secret store) while the rest is made.
    auto account = std::make_unique<kivo::account::UserViewModel>();
    account->readStoredUser();
    auto services = std::make_unique<Services>();
    auto* accountModel = account.get();
    services->composition = std::make_unique<kivo::app::ApplicationComposition>(*accountModel, *context.appearance);
    // The last account's projects are read meanwhile too.
    services->composition->beginLibrary();
    // Imports start their jobs in the language the desktop's own languages suggest.
    kivo::jobs::VideoLanguages::installDefaultTargetProvider();

    services->app = std::make_unique<kivo::shell::KivoApp>(std::move(account), services->composition->serviceFactory(),
                                                           services->composition->pages(), *context.window);
    kivo::shell::KivoApp* app = services->app.get();

    // A later launch's arguments. A web sign-in's callback comes back this way; the text as handed over,
    // since the parsed URL has its scheme and host lower-cased already.
    auto handOver = [app, accountModel](const QStringList& handed, const QString& directory) {
        for (const QString& argument : handed) {
            if (kivo::shell::classifyLaunchArgument(argument, directory).kind == kivo::shell::LaunchRequest::Kind::callback)
                accountModel->provider().deliverCallback(argument);
        }
        app->handleArguments(handed, directory);
        emit app->model().activationRequested();
    };
    QObject::connect(context.instance, &kivo::shell::SingleInstance::argumentsReceived, app, handOver);
    app->handleLaunchArguments(context.arguments, context.workingDirectory);
    for (const kivo::shell::HandOver& queued : context.pending)
        handOver(queued.arguments, queued.workingDirectory);

    // The window has been painted: the secret store, the system bus and the desktop's settings may be read now.
    kivo::app::installScreenAwake();
    kivo::jobs::MotionSettings::instance().queryDesktop();
    (void)accountModel->start();

    // End-to-end tests read the window's state from standard output.
    kivo::app::startStateDumpIfAsked(*context.window);
    return services.release();
}

} // namespace

extern "C" __attribute__((visibility("default"))) QObject* kivo_start_services_v1(kivo::shell::BootContext* context) {
    try {
        return start(*context);
    } catch (const std::exception& error) {
        context->error = QString::fromLocal8Bit(error.what());
    } catch (...) {
        context->error = QStringLiteral("its services failed to start.");
    }
    return nullptr;
}
