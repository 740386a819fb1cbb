#pragma once

#include <app/api/ScreenAwake.h>

#include <QDBusConnection>

#include <memory>

namespace kivo::platform {

// Keeps the machine from idle sleep through logind: each activity holds a "sleep:idle" inhibitor lock in
// "block" mode (the file descriptor that Inhibit hands out) until it ends. The call is asynchronous, so
// begin never waits on the bus; an activity that ends before logind answers drops the lock on arrival.
// Without logind (no system bus, no login1 on it) activities do nothing, which is logged once at debug.
class LogindInhibitor final : public api::KeepAwake {
public:
    // The system bus by default; tests pass a private bus. Use from one thread with an event loop.
    explicit LogindInhibitor(QDBusConnection bus = QDBusConnection::systemBus());
    ~LogindInhibitor() override;

    std::unique_ptr<Activity> begin(const QString& reason) override;

    static constexpr const char* service = "org.freedesktop.login1";
    static constexpr const char* path = "/org/freedesktop/login1";
    static constexpr const char* interface = "org.freedesktop.login1.Manager";

private:
    QDBusConnection bus_;
};

} // namespace kivo::platform
