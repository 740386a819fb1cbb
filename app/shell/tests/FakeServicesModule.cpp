// A services module for the loader's tests: it keeps what the program handed it (and where its prepare
// entry ran, and how often it was settled) as properties of the object it returns, and fails when the launch arguments ask it to.
#include "app/shell/ServicesLoader.h"
#include "app/shell/SingleInstance.h"

#include <QCoreApplication>
#include <QObject>
#include <QStringList>
#include <QThread>

#include <utility>
#include <QVariant>

namespace {
// Where the prepare entry ran: "none" until it has, else "window thread" or "worker".
const char* prepared = "none";
// How often the program settled the module since the last start.
int settled = 0;
} // namespace

extern "C" __attribute__((visibility("default"))) void kivo_prepare_services_v1() {
    prepared = QThread::currentThread() == QCoreApplication::instance()->thread() ? "window thread" : "worker";
}

extern "C" __attribute__((visibility("default"))) void kivo_settle_services_v1() { ++settled; }

extern "C" __attribute__((visibility("default"))) QObject* kivo_start_services_v1(kivo::shell::BootContext* context) {
    // Each start tells of what came before it.
    const char* preparedBefore = std::exchange(prepared, "none");
    const int settledBefore = std::exchange(settled, 0);
    if (context->arguments.contains(QStringLiteral("--fail"))) {
        context->error = QStringLiteral("the fake services refused to start.");
        return nullptr;
    }
    auto* services = new QObject;
    QStringList queued;
    for (const kivo::shell::HandOver& handOver : context->pending)
        queued << handOver.arguments;
    services->setProperty("arguments", context->arguments);
    services->setProperty("prepared", QString::fromLatin1(preparedBefore));
    services->setProperty("settled", settledBefore);
    services->setProperty("queued", queued);
    QObject::connect(context->instance, &kivo::shell::SingleInstance::argumentsReceived, services,
                     [services](const QStringList& arguments, const QString&) {
                         services->setProperty("later", services->property("later").toStringList() + arguments);
                     });
    return services;
}
