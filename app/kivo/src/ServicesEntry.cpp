// The services module: everything of the program beyond its first frame. The program loads it on a worker
// while it makes its window and calls its prepare entry there, then its start entry once the window has
// been painted.
#include "ApplicationServices.h"
#include "StateDump.h"

#include "app/account/KivoProviderLogin.h"
#include "app/account/UserViewModel.h"
#include "app/api/KivoKeychain.h"
#include "app/jobs/MotionSettings.h"
#include "app/jobs/VideoLanguages.h"
#include "app/shell/KivoApp.h"
#include "app/shell/KivoModel.h"
#include "app/shell/QtMessageLog.h"
#include "app/shell/ServicesLoader.h"
#include "app/shell/SingleInstance.h"
#include "app/session/LibsecretBackend.h"
#include "app/session/LumoraNetworkSession.h"
#include "base/DetachedWorkers.h"
#include "base/Digest.h"
#include "base/OpenSslLibraries.h"
#include "diagnostics/Diagnostics.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QStandardPaths>

#include <sqlite3.h>

#include <dlfcn.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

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
        // A read of the secret store may wait on a prompt nobody answers now: it ends here, not under the
        // process's teardown.
        kivo::session::LibsecretBackend::cancelReads();
        // A store closed just now finishes on its own worker; the process must not end under it.
        (void)base::waitForDetachedWorkers(std::chrono::seconds(5));
        // Network sessions that a static or an abandoned request still holds stop now, not under the
        // process's exit.
        kivo::session::LumoraHttpSession::endAll();
        // Qt's messages after this (threads winding down as the process ends) reach the terminal only, not
        // the diagnostics, whose statics may be gone by then.
        kivo::shell::QtMessageLog::setSink({});
    }

    std::unique_ptr<kivo::app::ApplicationComposition> composition;
    std::unique_ptr<kivo::shell::KivoApp> app;
};

// Once per process, on whichever entry comes first: before SQLite's first use and before anything records.
void prepareProcess() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Before anything else uses OpenSSL: network threads still winding down as the process ends use it.
        (void)base::keepOpenSslThroughExit();
        // Without its allocation counters every allocation of every connection no longer takes one
        // process-wide lock, which the library's reads of all its stores at start contend for.
        (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        // Without a folder the program runs without diagnostics.
        try {
            const QString caches = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
            diagnostics::Diagnostics::shared().configure(std::filesystem::path(caches.toStdString()) / "Kivo" /
                                                             "Diagnostics",
                                                         diagnostics::DiagnosticProcess::app, true);
        } catch (const std::exception&) {
        }
    });
}

// What the prepare entry began, for start() to take. Written on the loader's worker, which the program waits
// for before it calls start(); read and cleared on the window's thread from then on.
struct EarlyReads {
    std::optional<kivo::account::UserViewModel::EarlyStoredRead> user;
    std::optional<kivo::shell::MediaLibraryService::Start> library;
};

EarlyReads& earlyReads() {
    static EarlyReads reads;
    return reads;
}

// On the loader's worker while the window is made: the two reads the first page waits for, the stored
// account (a few round trips to the secret store) and the last account's projects, begin now, each on a
// thread of its own.
void prepare() {
    prepareProcess();
    EarlyReads& early = earlyReads();
    early.user = kivo::account::UserViewModel::beginStoredRead(kivo::api::KivoKeychain::shared());
    try {
        early.library = kivo::shell::MediaLibraryService::begin();
    } catch (const std::exception&) {
        // start() begins it again and reports what fails
    }
}

QObject* start(kivo::shell::BootContext& context) {
    prepareProcess();
    EarlyReads& early = earlyReads();
    preloadTls();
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
    account->readStoredUser(std::exchange(early.user, std::nullopt));
    auto services = std::make_unique<Services>();
    auto* accountModel = account.get();
    services->composition = std::make_unique<kivo::app::ApplicationComposition>(*accountModel, *context.appearance);
    // The last account's projects are read meanwhile too.
    services->composition->beginLibrary(std::exchange(early.library, std::nullopt));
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

    // The window has been painted: the system bus and the desktop's settings may be read now.
    kivo::app::installScreenAwake();
    kivo::jobs::MotionSettings::instance().queryDesktop();
    (void)accountModel->start();

    // End-to-end tests read the window's state from standard output.
    kivo::app::startStateDumpIfAsked(*context.window);
    return services.release();
}

} // namespace

extern "C" __attribute__((visibility("default"))) void kivo_prepare_services_v1() {
    try {
        prepare();
    } catch (...) {
        // start() reads what was not begun here
    }
}

extern "C" __attribute__((visibility("default"))) void kivo_settle_services_v1() {
    // The stored account's read, when the program ends before the services took it.
    kivo::session::LibsecretBackend::cancelReads();
    (void)base::waitForDetachedWorkers(std::chrono::seconds(5));
}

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
