#pragma once

#include <QObject> // first: moc parses the standard headers only after Qt's

#include "app/session/LumoraDeviceSession.h"
#include "app/session/LumoraSessionsClient.h"
#include "base/Cancellation.h"
#include "base/Uuid.h"

#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace kivo::shell {

// What the devices view needs of the sessions client.
class DevicesClient {
public:
    virtual ~DevicesClient() = default;
    virtual QCoro::Task<QString> owner() = 0;
    virtual QCoro::Task<session::LumoraSessionPage> list(QString owner, std::optional<base::Uuid> cursor) = 0;
    virtual QCoro::Task<void> revoke(base::Uuid session, QString owner) = 0;
    virtual QCoro::Task<void> updateDevice(QString owner, QString name, QString type, QString os, QString version,
                                           QString app) = 0;
    virtual QCoro::Task<bool> retryPendingSignOuts(QString owner, std::optional<base::Uuid> currentSession) = 0;
};

// The sessions client of the session package behind that interface.
class SessionsDevicesClient final : public DevicesClient {
public:
    explicit SessionsDevicesClient(session::LumoraSessionsClient client) : client_(std::move(client)) {}
    QCoro::Task<QString> owner() override;
    QCoro::Task<session::LumoraSessionPage> list(QString owner, std::optional<base::Uuid> cursor) override;
    QCoro::Task<void> revoke(base::Uuid session, QString owner) override;
    QCoro::Task<void> updateDevice(QString owner, QString name, QString type, QString os, QString version,
                                   QString app) override;
    QCoro::Task<bool> retryPendingSignOuts(QString owner, std::optional<base::Uuid> currentSession) override;

private:
    session::LumoraSessionsClient client_;
};

// This machine as the service should know it.
struct ThisDevice {
    QString hostName;   // the host name, else "Linux"
    QString osName;     // as the identity headers have it
    QString osVersion;  // the kernel's major.minor.patch, as the identity headers have it
    QString appVersion; // this build's version

    static ThisDevice current();
};

// The state and operations of the signed-in devices screen. It outlives its widget, so a sign-out or a
// load that was started finishes after the screen has gone. Main thread only.
class DevicesController : public QObject {
    Q_OBJECT

public:
    DevicesController(std::shared_ptr<DevicesClient> client, ThisDevice device, QObject* parent = nullptr);

    const std::optional<QString>& owner() const { return owner_; }
    const std::optional<base::Uuid>& currentSession() const { return currentSession_; }
    const QList<session::LumoraDeviceSession>& sessions() const { return sessions_; }
    const std::optional<base::Uuid>& cursor() const { return cursor_; }
    bool more() const { return more_; }
    bool busy() const { return busy_; }
    bool failure() const { return failure_; }
    // The failure was the server refusing too many requests.
    bool rateLimited() const { return failure_ && rateLimited_; }
    const std::optional<session::LumoraDeviceSession>& pending() const { return pending_; }
    const ThisDevice& device() const { return device_; }

    // Asks for confirmation of a sign-out (the row's button), and clears that request.
    void setPending(std::optional<session::LumoraDeviceSession> session);

    // The first page (reset) or the next one; does nothing while a load or a sign-out runs.
    QCoro::Task<void> load(bool reset, base::CancellationToken token = {});
    // Signs the pending session out (the dialog's confirming button).
    QCoro::Task<void> revokePending();
    // What runs each time the screen is shown: load, resend pending sign-outs, report this machine.
    QCoro::Task<void> appear(base::CancellationToken token);
    // Tells the service this machine's name and versions when its record differs; failures are ignored.
    QCoro::Task<void> syncCurrentDevice();

    // The row texts.
    QString title(const session::LumoraDeviceSession& session) const;
    QString subtitle(const session::LumoraDeviceSession& session) const;

signals:
    void changed();

private:
    void setBusy(bool busy);

    std::shared_ptr<DevicesClient> client_;
    ThisDevice device_;
    std::optional<QString> owner_;
    std::optional<base::Uuid> currentSession_;
    QList<session::LumoraDeviceSession> sessions_;
    std::optional<base::Uuid> cursor_;
    bool more_ = false;
    bool busy_ = false;
    bool failure_ = false;
    bool rateLimited_ = false;
    std::optional<session::LumoraDeviceSession> pending_;
};

} // namespace kivo::shell
