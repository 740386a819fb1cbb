// A second process for the session tests. Modes:
//   hold-lock FOLDER            takes the credential lock, prints "locked", holds it until standard input
//                               ends, then appends "helper released" to FOLDER/order.log and lets go.
//   count FOLDER ITEMS N        adds one to the counter credential N times (store in the file backend ITEMS,
//                               lock in FOLDER), retrying each step that meets accountChanged; prints
//                               "retries R".
//   device-id FOLDER START      prints "ready", waits for a shared lock on START, then prints the device
//                               identifier from the Secret Service (add lock in FOLDER).
//   unavailable FOLDER LOGS     runs every store operation against the Secret Service and prints one line
//                               per operation with its outcome; diagnostics go to LOGS.
//   hang-secrets                owns the Secret Service's name on its bus and never answers a call; prints
//                               "owned", then "asked" at the first call, and holds on until killed.
//   read-cancelled FOLDER       reads an item on a worker; at the line "cancel" on standard input cancels
//                               the reads and prints "ended STATUS" once the read has returned.
//   past-application            destroys an HTTP session after the application object and prints on which
//                               thread its engine ended: "own thread", "other thread" or "never".
// GIO first: its headers must not see Qt's keyword macros.
#include <gio/gio.h>

#include "FileSecretBackend.h"
#include "TestCredential.h"

#include "app/session/LibsecretBackend.h"
#include "app/session/LumoraDeviceIdentifier.h"
#include "app/session/LumoraNetworkSession.h"
#include "../src/HttpEngine.h" // the engine is a QObject: its end is watched
#include "app/session/LumoraSessionStorageError.h"
#include "app/session/LumoraSessionTransaction.h"
#include "diagnostics/Diagnostics.h"

#include <QCoreApplication>
#include <QThread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <thread>

using namespace kivo::session;
using namespace kivo::session::testing;

namespace {

int holdLock(const std::filesystem::path& folder) {
    SessionFileLock lock(folder / "credentials.lock");
    std::cout << "locked" << std::endl;
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
    std::ofstream(folder / "order.log", std::ios::app) << "helper released\n";
    return 0;
}

int count(const std::filesystem::path& folder, const std::filesystem::path& items, int times) {
    TestStore store(testQuery(), [folder] { return folder; }, encodeCredential, decodeCredential,
                    std::make_shared<FileSecretBackend>(items));
    int retries = 0;
    for (int i = 0; i < times; ++i) {
        for (;;) {
            const auto current = store.read();
            if (!current)
                return 3;
            TestCredential next = current->refreshed(current->refreshToken);
            next.counter = current->counter + 1;
            try {
                store.save(next, current->generation);
                break;
            } catch (const LumoraSessionStorageError& error) {
                if (error.kind() != LumoraSessionStorageError::Case::accountChanged)
                    throw;
                ++retries;
            }
        }
    }
    std::cout << "retries " << retries << std::endl;
    return 0;
}

int deviceID(const std::filesystem::path& folder, const std::filesystem::path& start) {
    std::cout << "ready" << std::endl;
    const int fd = ::open(start.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::flock(fd, LOCK_SH) != 0)
        return 4;
    ::close(fd);
    LibsecretBackend backend([folder] { return folder; });
    const LumoraSecretQuery query{QStringLiteral("org.kivo.tests.device"), QStringLiteral("device")};
    std::cout << LumoraDeviceIdentifier::loadOrCreate(backend, query).toStdString() << std::endl;
    return 0;
}

std::string outcome(const std::function<void()>& operation) {
    try {
        operation();
        return "ok";
    } catch (const LumoraSessionStorageError& error) {
        return error.kind() == LumoraSessionStorageError::Case::unavailable
                   ? "unavailable " + std::to_string(error.status())
                   : "storage error";
    } catch (const std::exception& error) {
        return std::string("other ") + error.what();
    }
}

int unavailable(const std::filesystem::path& folder, const std::filesystem::path& logs) {
    diagnostics::Diagnostics::shared().configure(logs, diagnostics::DiagnosticProcess::app, false);
    auto backend = std::make_shared<LibsecretBackend>([folder] { return folder; });
    TestStore store(testQuery(), [folder] { return folder; }, encodeCredential, decodeCredential, backend);
    const auto credential = TestCredential::make("anna", "refresh-1");
    const auto revoked = LumoraRefreshError(401, "SESSION_REVOKED", std::nullopt,
                                            LumoraRefreshIdentity(credential.refreshToken, credential.generation));
    const std::pair<const char*, std::function<void()>> operations[] = {
        {"read", [&] { store.read(); }},
        {"save", [&] { store.save(credential); }},
        {"commitRefresh", [&] { store.commitRefresh(credential.refreshed("r2"), credential); }},
        {"clearRejected", [&] { store.clear(revoked, [] { return std::optional<QString>(); }); }},
        {"clearTakingSnapshot", [&] { store.clearTakingSnapshot(); }},
        {"clear", [&] { store.clear(); }},
        {"loginRevision", [&] { store.loginRevision(); }},
        {"saveLogin", [&] { store.saveLogin(credential, {}); }},
        {"withCurrent", [&] { store.withCurrent(credential, [] {}); }},
        {"importLegacyIfMissing", [&] { store.importLegacyIfMissing([&] { return std::optional(credential); }); }},
        {"deviceID",
         [&] { LumoraDeviceIdentifier::loadOrCreate(*backend, {QStringLiteral("org.kivo.tests"), "device"}); }},
    };
    for (const auto& [name, operation] : operations)
        std::cout << name << ": " << outcome(operation) << "\n";
    std::cout << "hasStoredSession: " << (store.hasStoredSession() ? "true" : "false") << "\n";
    std::cout << "canImportLegacy: " << (store.canImportLegacy() ? "true" : "false") << std::endl;
    diagnostics::Diagnostics::shared().flush().get();
    return 0;
}

// A session kept by a static outlives the application object, whose end stops posted events reaching
// any thread.
int pastApplication(int argc, char** argv) {
    std::shared_ptr<LumoraHttpSession> session;
    QThread* sessionThread = nullptr;
    std::atomic<QThread*> endedOn = nullptr;
    {
        QCoreApplication application(argc, argv);
        session = LumoraHttpSession::make(LumoraSessionConfiguration{});
        sessionThread = session->engine().thread();
        QObject::connect(&session->engine(), &QObject::destroyed, [&endedOn] { endedOn = QThread::currentThread(); });
    }
    session.reset();
    const QThread* ended = endedOn;
    std::cout << (ended == nullptr ? "never" : ended == sessionThread ? "own thread" : "other thread") << std::endl;
    return 0;
}

// Drops every call that reaches it: the caller waits for an answer that never comes.
GDBusMessage* dropCalls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
        return message;
    static std::atomic<bool> told{false};
    if (!told.exchange(true))
        std::cout << "asked" << std::endl;
    g_object_unref(message);
    return nullptr;
}

int hangSecrets() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus)
        return 5;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.secrets", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!reply)
        return 6;
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    if (result != 1)
        return 7;
    g_dbus_connection_add_filter(bus, dropCalls, nullptr, nullptr);
    std::cout << "owned" << std::endl;
    for (;;)
        ::pause();
}

int readCancelled(const std::filesystem::path& folder) {
    LibsecretBackend backend([folder] { return folder; });
    std::atomic<SecretStatus> status{0};
    std::thread reader([&] {
        status = backend.copyItem({QStringLiteral("org.kivo.tests"), QStringLiteral("hanging")}).status;
    });
    std::string line;
    while (std::getline(std::cin, line) && line != "cancel") {
    }
    LibsecretBackend::cancelReads();
    reader.join();
    std::cout << "ended " << status.load() << std::endl;
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "past-application")
        return pastApplication(argc, argv);
    if (argc == 2 && std::string(argv[1]) == "hang-secrets")
        return hangSecrets();
    if (argc < 3)
        return 2;
    const std::string mode = argv[1];
    try {
        if (mode == "hold-lock")
            return holdLock(argv[2]);
        if (mode == "count" && argc == 5)
            return count(argv[2], argv[3], std::stoi(argv[4]));
        if (mode == "device-id" && argc == 4)
            return deviceID(argv[2], argv[3]);
        if (mode == "unavailable" && argc == 4)
            return unavailable(argv[2], argv[3]);
        if (mode == "read-cancelled")
            return readCancelled(argv[2]);
    } catch (const std::exception& error) {
        std::cerr << error.what() << std::endl;
        return 1;
    }
    return 2;
}
