/*
 * Holds off sleep and idling by asking logind over D-Bus for an inhibitor lock, which lasts as
 * long as the descriptor it returns stays open. begin() does not wait for the answer: it hands
 * back an activity at once, and the pending reply later puts the descriptor into the Hold that
 * both share. Destroying the activity gives the lock up. When the bus or logind cannot help, the
 * activity simply holds nothing and a debug record is written.
 */
#include "app/platform/LogindInhibitor.h"

#include <diagnostics/Diagnostics.h>

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>

#include <atomic>
#include <optional>

namespace kivo::platform {

namespace {

// exchange() returns the earlier value, so even with concurrent callers a single one writes the
// record.
void logUnavailableOnce() {
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true))
        LUMORA_RECORD(diagnostics::DiagnosticLevel::debug, diagnostics::DiagnosticCategory::app,
                      "keep_awake.unavailable", "Kivo/LogindInhibitor");
}

// What one activity holds: the inhibitor's descriptor once logind has answered. Shared with the pending
// reply, so an answer that comes after the end is dropped (closing the descriptor releases the lock).
struct Hold {
    std::optional<QDBusUnixFileDescriptor> descriptor;
    bool ended = false;
};

class InhibitActivity final : public api::KeepAwake::Activity {
public:
    explicit InhibitActivity(std::shared_ptr<Hold> hold) : hold_(std::move(hold)) {}
    ~InhibitActivity() override {
        // The flag is for a reply still under way; the reset below is for a descriptor that has
        // already arrived.
        hold_->ended = true;
        hold_->descriptor.reset();
    }

private:
    std::shared_ptr<Hold> hold_;
};

} // namespace

LogindInhibitor::LogindInhibitor(QDBusConnection bus) : bus_(std::move(bus)) {}

LogindInhibitor::~LogindInhibitor() = default;

std::unique_ptr<api::KeepAwake::Activity> LogindInhibitor::begin(const QString& reason) {
    auto hold = std::make_shared<Hold>();
    if (!bus_.isConnected()) {
        logUnavailableOnce();
        return std::make_unique<InhibitActivity>(hold);
    }
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(service), QString::fromLatin1(path),
                                                       QString::fromLatin1(interface), QStringLiteral("Inhibit"));
    call << QStringLiteral("sleep:idle") << QStringLiteral("Kivo") << reason << QStringLiteral("block");
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call));
    // The lambda's copy of hold keeps it alive until the reply comes, even if the activity is
    // destroyed first.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [hold](QDBusPendingCallWatcher* done) {
        const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *done;
        done->deleteLater();
        if (reply.isError() || !reply.value().isValid()) {
            logUnavailableOnce();
            return;
        }
        if (!hold->ended)
            hold->descriptor = reply.value();
        // Ended meanwhile: the reply's descriptor closes with it.
    });
    return std::make_unique<InhibitActivity>(hold);
}

} // namespace kivo::platform
