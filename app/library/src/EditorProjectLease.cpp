#include "app/library/EditorProjectLease.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace kivo::library {

EditorProjectLease::~EditorProjectLease() {
    auto* application = QCoreApplication::instance();
    if (!release_ || !application)
        return;
    // Queued to the application object, which lives on the main thread, whatever thread drops the lease.
    QMetaObject::invokeMethod(application, std::move(release_), Qt::QueuedConnection);
}

} // namespace kivo::library
