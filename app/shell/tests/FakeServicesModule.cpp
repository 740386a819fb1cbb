// A services module for the loader's tests: it keeps what the program handed it as properties of the
// object it returns, and fails when the launch arguments ask it to.
#include "app/shell/ServicesLoader.h"
#include "app/shell/SingleInstance.h"

#include <QObject>
#include <QStringList>
#include <QVariant>

extern "C" __attribute__((visibility("default"))) QObject* kivo_start_services_v1(kivo::shell::BootContext* context) {
    if (context->arguments.contains(QStringLiteral("--fail"))) {
        context->error = QStringLiteral("the fake services refused to start.");
        return nullptr;
    }
    auto* services = new QObject;
    QStringList queued;
    for (const kivo::shell::HandOver& handOver : context->pending)
        queued << handOver.arguments;
    services->setProperty("arguments", context->arguments);
    services->setProperty("queued", queued);
    QObject::connect(context->instance, &kivo::shell::SingleInstance::argumentsReceived, services,
                     [services](const QStringList& arguments, const QString&) {
                         services->setProperty("later", services->property("later").toStringList() + arguments);
                     });
    return services;
}
