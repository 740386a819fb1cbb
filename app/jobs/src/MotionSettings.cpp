/*
 * Holds the reduced-motion flag of the process and signals its changes. The value comes from the
 * desktop portal, asked at most once and without blocking, or from the setter, which from then on
 * wins over the portal's answer.
 */
#include "app/jobs/MotionSettings.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

namespace kivo::jobs {

namespace {

// The portal wraps the value in one or two variants depending on its version.
QVariant unwrap(QVariant value) {
    // The caller has already taken off one layer, so a doubly wrapped boolean needs one round here
    // and a singly wrapped one needs none.
    while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>())
        value = value.value<QDBusVariant>().variant();
    return value;
}

} // namespace

MotionSettings& MotionSettings::instance() {
    static MotionSettings* settings = new MotionSettings(); // lives for the process
    return *settings;
}

void MotionSettings::setReduceMotion(bool value) {
    // Set before the comparison, so that even a call repeating the current value shuts out a
    // portal answer still on its way.
    overridden_ = true;
    if (value == reduceMotion_)
        return;
    reduceMotion_ = value;
    emit changed(value);
}

void MotionSettings::queryDesktop() {
    if (queried_)
        return;
    queried_ = true;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    QDBusMessage message = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
        QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("Read"));
    message << QStringLiteral("org.gnome.desktop.interface") << QStringLiteral("enable-animations");
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(message), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        const QDBusPendingReply<QDBusVariant> reply = *call;
        if (reply.isError() || overridden_)
            return;
        const QVariant value = unwrap(reply.argumentAt<0>().variant());
        if (value.typeId() != QMetaType::Bool)
            return;
        // The desktop says whether animations are on, the flag whether to reduce them: false there
        // becomes true here.
        const bool reduce = !value.toBool();
        if (reduce == reduceMotion_)
            return;
        reduceMotion_ = reduce;
        emit changed(reduce);
    });
}

} // namespace kivo::jobs
