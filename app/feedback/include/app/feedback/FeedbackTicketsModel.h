#pragma once

#include <QObject> // first: moc parses the standard headers only after Qt's

#include "app/feedback/FeedbackPhoto.h"
#include "app/feedback/FeedbackRecords.h"

#include <app/async/Clock.h>
#include <base/Uuid.h>

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kivo::api {
class KivoAPI;
}

namespace kivo::feedback {

// The model behind the feedback page: the user's tickets page by page, the photos for the next message,
// and the sending of a new ticket or a reply with its photos uploaded first through presigned links. A
// submission keeps its request id across retries while its content is unchanged. Lives on the GUI thread;
// every request belongs to `owner`, fixed at creation.
class FeedbackTicketsModel : public QObject {
    Q_OBJECT

public:
    struct Parts {
        std::shared_ptr<api::KivoAPI> api; // null: KivoAPI::shared()
        // The user identifier of the stored credentials when the page opened; none when nobody is
        // signed in. Every request fails with "account_changed" once another account is stored.
        std::optional<std::string> owner;
        // Sends the presigned PUTs; null: one of the model's own.
        QNetworkAccessManager* network = nullptr;
        // Dot-led host suffix every upload link must end with; empty: the storageHostSuffixKey setting.
        QString storageHostSuffix;
        // Sent as "app_version"; none: the application's version.
        std::optional<QString> appVersion;
        // Times the PUT; null: the steady clock.
        async::Clock* clock = nullptr;
    };

    static constexpr int pageSize = 20;
    static constexpr std::chrono::seconds putTimeout{180};
    // The setting that names the object storage's host suffix, and its value when unset.
    static constexpr const char* storageHostSuffixKey = "kivo.feedback.storage-host-suffix";
    static constexpr const char* defaultStorageHostSuffix = ".storage.halvorine.com";

    explicit FeedbackTicketsModel(Parts parts, QObject* parent = nullptr);
    ~FeedbackTicketsModel() override;

    const std::vector<FeedbackTicket>& tickets() const { return tickets_; }
    bool isLoading() const { return isLoading_; }
    bool isSending() const { return isSending_; }
    bool hasMore() const { return hasMore_; }
    const std::optional<QString>& error() const { return error_; }
    const std::vector<FeedbackPhoto>& photos() const { return photos_; }
    const std::optional<std::string>& owner() const { return owner_; }
    std::optional<std::int64_t> cursor() const { return cursor_; }
    const std::shared_ptr<api::KivoAPI>& api() const { return api_; }

    // The next message's photos, what of them the service holds already, and the request id with the content
    // it belongs to: what a page that goes before its message was sent hands to the next page's model, so
    // that the message is sent as the same submission.
    struct Submission {
        std::vector<FeedbackPhoto> photos;
        std::unordered_map<base::Uuid, base::Uuid> uploaded;
        base::Uuid id;
        QString fingerprint;
    };
    Submission submission() const;
    // Takes over a submission of an earlier model (before this one has sent anything).
    void resume(Submission submission);

    // The page reports its own failures here and adds or removes chosen photos.
    void setError(std::optional<QString> error);
    void appendPhoto(FeedbackPhoto photo);
    void removePhoto(const base::Uuid& id);

    // The first page (replacing the list) or the next one (appending tickets not listed yet). Never
    // throws; a failure leaves the list as it was and sets the load failure text.
    QCoro::Task<void> load(bool more);

    // Sends a new ticket (`ticket` none) or a reply. Gives the ticket's thread as the service returns it,
    // or none when a send was running already or this one failed (the reason is then in error()).
    QCoro::Task<std::optional<FeedbackDetail>> send(QString subject, QString message, QString email,
                                                    std::optional<base::Uuid> ticket);

    // "app=kivo; client=kivo-macos; " and this machine and its operating system.
    static QString deviceInfo();
    // The storage suffix the settings name.
    static QString configuredStorageHostSuffix();

signals:
    // Any of tickets, isLoading, isSending, hasMore, error or photos changed.
    void changed();

private:
    QCoro::Task<base::Uuid> upload(FeedbackPhoto photo);
    QCoro::Task<void> put(const Upload& slot, const FeedbackPhoto& photo);
    QString fingerprint(const std::optional<base::Uuid>& ticket, const QString& subject, const QString& message,
                        const QString& email) const;

    std::shared_ptr<api::KivoAPI> api_;
    std::optional<std::string> owner_;
    QPointer<QNetworkAccessManager> network_;
    QString storageHostSuffix_;
    QString appVersion_;
    async::Clock* clock_;

    std::vector<FeedbackTicket> tickets_;
    bool isLoading_ = false;
    bool isSending_ = false;
    bool hasMore_ = false;
    std::optional<QString> error_;
    std::vector<FeedbackPhoto> photos_;
    std::optional<std::int64_t> cursor_;
    base::Uuid submissionID_ = base::Uuid::random();
    QString submissionFingerprint_;
    std::unordered_map<base::Uuid, base::Uuid> uploaded_;
};

} // namespace kivo::feedback
