/*
 * Keeps the paged list of an account's signed-in device sessions and drives the calls that read,
 * revoke and update them through a DevicesClient. Loads and revocations share one busy flag, so
 * neither starts while the other runs, and state changes are announced with changed(). For a newly
 * shown screen, appear() runs the whole sequence: first page, retry of pending sign-outs, a second
 * load if that retry reports true, then this device's details. The owner learnt by a load is
 * reused by the later calls, which do nothing while it is unknown.
 */
#include "app/shell/DevicesController.h"

#include "app/session/LumoraNetworkContext.h"
#include "app/session/SessionAnswerRefused.h"
#include "base/Error.h"

#include <QPointer>
#include <QSysInfo>

namespace kivo::shell {

using session::LumoraDeviceSession;
using session::LumoraSessionPage;

QCoro::Task<QString> SessionsDevicesClient::owner() { return client_.owner(); }

QCoro::Task<LumoraSessionPage> SessionsDevicesClient::list(QString owner, std::optional<base::Uuid> cursor) {
    return client_.list(std::move(owner), cursor);
}

QCoro::Task<void> SessionsDevicesClient::revoke(base::Uuid session, QString owner) {
    return client_.revoke(session, std::move(owner));
}

QCoro::Task<void> SessionsDevicesClient::updateDevice(QString owner, QString name, QString type, QString os,
                                                      QString version, QString app) {
    return client_.updateDevice(std::move(owner), std::move(name), std::move(type), std::move(os), std::move(version),
                                std::move(app));
}

QCoro::Task<bool> SessionsDevicesClient::retryPendingSignOuts(QString owner, std::optional<base::Uuid> currentSession) {
    return client_.retryPendingSignOuts(std::move(owner), currentSession);
}

ThisDevice ThisDevice::current() {
    ThisDevice device;
    // Trimmed before the test, so a host name made only of blanks gets the fallback too.
    device.hostName = QSysInfo::machineHostName().trimmed();
    if (device.hostName.isEmpty())
        device.hostName = QStringLiteral("Linux");
    const auto context = session::LumoraNetworkContext::current(QStringLiteral("kivo-macos"));
    device.osName = context.platform;
    device.osVersion = context.osVersion.value_or(QString());
    device.appVersion = QStringLiteral(KIVO_SHELL_VERSION);
    return device;
}

DevicesController::DevicesController(std::shared_ptr<DevicesClient> client, ThisDevice device, QObject* parent)
    : QObject(parent), client_(std::move(client)), device_(std::move(device)) {}

// Records the choice without signing anything out. It emits even when the value stays the same, so
// callers that want no needless redraw test pending() first.
void DevicesController::setPending(std::optional<LumoraDeviceSession> session) {
    pending_ = std::move(session);
    emit changed();
}

void DevicesController::setBusy(bool busy) {
    busy_ = busy;
    emit changed();
}

// Fetches one page: with reset it replaces the list, without it the page after cursor_ is
// appended. A call made while busy_ is set returns at once and is not queued.
QCoro::Task<void> DevicesController::load(bool reset, base::CancellationToken token) {
    if (busy_)
        co_return;
    // The controller may be destroyed while an await is suspended. The pointer is null from then
    // on, so it is tested after each await before a member is touched.
    QPointer<DevicesController> self(this);
    failure_ = false;
    setBusy(true);
    // This copy keeps the client alive until its calls have returned, even if the controller goes
    // first.
    std::shared_ptr<DevicesClient> client = client_;
    try {
        // Declared before the await: GCC 12 loses a const local initialised by co_await.
        QString user;
        user = co_await client->owner();
        if (!self)
            co_return;
        if (!owner_ || *owner_ != user) {
            // Another user's rows never stay while this user's page loads.
            sessions_.clear();
            // With no cursor the request below starts at the first page even when reset is false,
            // so one user's position is never applied to another's list.
            cursor_.reset();
            more_ = false;
            emit changed();
        }
        owner_ = user;
        const std::optional<base::Uuid> from = reset ? std::nullopt : cursor_;
        LumoraSessionPage page;
        page = co_await client->list(user, from);
        if (!self)
            co_return;
        // Tested after the answer has arrived but before the list is touched: a page that comes
        // too late is dropped whole, and cursor_ and more_ keep matching the rows.
        token.throwIfCancelled();
        if (reset) {
            sessions_ = page.items;
        } else {
            for (const auto& item : page.items) {
                // A session that a later page repeats is not listed twice: rows A, B followed by a
                // page B, C give A, B, C.
                const bool listed = std::any_of(sessions_.begin(), sessions_.end(), [&](const LumoraDeviceSession& s) {
                    return s.sessionUuid == item.sessionUuid;
                });
                if (!listed)
                    sessions_.append(item);
            }
        }
        cursor_ = page.lastId;
        more_ = page.hasMore;
        if (page.currentSessionUuid) {
            currentSession_ = page.currentSessionUuid;
        } else {
            // Without an id in the answer, the first loaded row marked as current supplies it.
            // Clearing first keeps an id from an earlier load from surviving when no row is
            // marked.
            currentSession_.reset();
            for (const auto& s : sessions_) {
                if (s.isCurrent) {
                    currentSession_ = s.sessionUuid;
                    break;
                }
            }
        }
    } catch (const base::Cancelled&) {
        // A cancelled load changes nothing more.
    } catch (const std::exception& error) {
        if (self) {
            failure_ = true;
            const auto* refused = dynamic_cast<const session::SessionAnswerRefused*>(&error);
            // 429 is the HTTP status for too many requests. Any other error sets the flag to
            // false, so an earlier refusal does not colour this failure.
            rateLimited_ = refused && refused->status() == 429;
        }
    }
    // Success, cancellation and failure all end here. The changed() sent by setBusy() also
    // publishes the rows and failure flags set above, which emit nothing themselves.
    if (self)
        setBusy(false);
}

QCoro::Task<void> DevicesController::revokePending() {
    // Copied before pending_ is cleared, as the id is needed below. The choice is used up even
    // when the next test stops the sign-out.
    const std::optional<LumoraDeviceSession> chosen = pending_;
    setPending(std::nullopt);
    if (!chosen || busy_ || !owner_)
        co_return;
    QPointer<DevicesController> self(this);
    failure_ = false;
    setBusy(true);
    std::shared_ptr<DevicesClient> client = client_;
    const base::Uuid id = chosen->sessionUuid;
    try {
        co_await client->revoke(id, *owner_);
        // The row is removed here once the call has returned, without loading the list again.
        if (self)
            sessions_.removeIf([&](const LumoraDeviceSession& s) { return s.sessionUuid == id; });
    } catch (const std::exception& error) {
        if (self) {
            failure_ = true;
            const auto* refused = dynamic_cast<const session::SessionAnswerRefused*>(&error);
            rateLimited_ = refused && refused->status() == 429;
        }
    } catch (...) {
        if (self) {
            failure_ = true;
            rateLimited_ = false;
        }
    }
    if (self)
        setBusy(false);
}

QCoro::Task<void> DevicesController::appear(base::CancellationToken token) {
    QPointer<DevicesController> self(this);
    co_await load(true, token);
    if (!self || token.isCancelled())
        co_return;
    if (owner_) {
        bool resent = false;
        try {
            std::shared_ptr<DevicesClient> client = client_;
            // If this throws, resent stays false and the appearance goes on without a second load.
            resent = co_await client->retryPendingSignOuts(*owner_, currentSession_);
        } catch (...) {
        }
        if (!self || token.isCancelled())
            co_return;
        // The list was read before the retry and may still show sessions that it ended, so the
        // first page is fetched again.
        if (resent)
            co_await load(true, token);
        if (!self || token.isCancelled())
            co_return;
    }
    co_await syncCurrentDevice();
}

// Sends this device's details only if the loaded row marked as current differs from them in some
// field. When no loaded row is marked, nothing is sent.
QCoro::Task<void> DevicesController::syncCurrentDevice() {
    if (!owner_)
        co_return;
    const auto current = std::find_if(sessions_.begin(), sessions_.end(), [](const LumoraDeviceSession& s) {
        return s.isCurrent;
    });
    if (current == sessions_.end())
        co_return;
    // The same label that title() shows for the current row, so the stored name and the displayed
    // one agree.
    const QString name = current->deviceLabel(device_.hostName);
    const QString type = QStringLiteral("desktop");
    // An absent stored value matches nothing, not even an empty wanted one, and so leads to an
    // update.
    auto same = [](const std::optional<QString>& stored, const QString& wanted) { return stored && *stored == wanted; };
    if (same(current->deviceName, name) && current->deviceType == type && same(current->osName, device_.osName) &&
        same(current->osVersion, device_.osVersion) && same(current->appVersion, device_.appVersion))
        co_return;
    try {
        std::shared_ptr<DevicesClient> client = client_;
        co_await client->updateDevice(*owner_, name, type, device_.osName, device_.osVersion, device_.appVersion);
    } catch (...) {
        // Tried again the next time the screen is shown.
    }
}

QString DevicesController::title(const LumoraDeviceSession& session) const {
    QStringList parts;
    // Only the current session may fall back on this machine's own name and system; for other rows
    // they would be wrong. Parts "Desk" and "Linux 6" give "Desk · Linux 6".
    parts << session.deviceLabel(session.isCurrent ? std::optional<QString>(device_.hostName) : std::nullopt);
    const auto system = session.isCurrent ? session.systemLabel(device_.osName, device_.osVersion) : session.systemLabel();
    if (system)
        parts << *system;
    return parts.join(QStringLiteral(" \u00B7 "));
}

QString DevicesController::subtitle(const LumoraDeviceSession& session) const {
    QStringList parts{session.applicationName()};
    // For the current row the running program's version is used rather than the stored one, which
    // may be older. A blank version is left out together with its separator.
    const QString version = (session.isCurrent ? device_.appVersion : session.appVersion.value_or(QString())).trimmed();
    if (!version.isEmpty())
        parts << version;
    return parts.join(QStringLiteral(" \u00B7 "));
}

} // namespace kivo::shell
