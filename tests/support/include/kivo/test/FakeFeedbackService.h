#pragma once

#include "kivo/test/FakeCloud.h"
#include "kivo/test/LoopbackHttpsServer.h"

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kivo::test {

// The feedback service's routes on a fake cloud (under /v2/feedback/: tickets with paging, creation,
// replies, threads paged backwards, read marks, upload slots and their completion, attachment links), and
// the object storage that takes the presigned PUTs: a TLS responder of its own on 127.0.0.1 whose
// certificate also names `storageHost`, so a client can reach it on loopback with that host as TLS peer
// name. Every route needs a bearer token of a signed-in user and sees only that user's tickets.
// Thread-safe; routes run on the servers' threads.
class FakeFeedbackService {
public:
    using Json = nlohmann::json;
    using Request = LoopbackHttpsServer::Request;

    static constexpr const char* storageSuffix = ".storage.kivo.test";
    static constexpr const char* storageHost = "bucket.storage.kivo.test";

    explicit FakeFeedbackService(FakeCloud& cloud);
    ~FakeFeedbackService();
    FakeFeedbackService(const FakeFeedbackService&) = delete;
    FakeFeedbackService& operator=(const FakeFeedbackService&) = delete;

    // --- data
    // Adds a ticket of `user` with these messages (sender, text, attachment ids), oldest first; gives the
    // ticket's id (upper case). Tickets are listed newest first.
    struct MessageSeed {
        MessageSeed(std::string sender, std::string text, std::vector<std::string> attachments = {})
            : sender(std::move(sender)), text(std::move(text)), attachments(std::move(attachments)) {}
        std::string sender;
        std::string text;
        std::vector<std::string> attachments;
    };
    std::string addTicket(const std::string& user, const std::string& subject, std::vector<MessageSeed> messages = {});
    // The stored ticket object (snake_case keys) and its messages, oldest first.
    std::optional<Json> ticket(const std::string& id) const;
    std::vector<Json> messages(const std::string& ticketID) const;
    std::size_t ticketCount(const std::string& user) const;

    // --- requests seen
    // The feedback requests received, in order; `route` filters by method and the path after
    // "/v2/feedback" starting with it (e.g. "POST", "/uploads").
    std::vector<Request> requests(const QByteArray& method = {}, const QString& route = {}) const;
    static QString routeOf(const Request& request); // "/tickets?limit=20" for "/v2/feedback/tickets?limit=20"
    // The read marks received: ticket id (as in the path) and sequence.
    std::vector<std::pair<std::string, std::int64_t>> readMarks() const;

    // --- scripting
    // The next `times` requests of `method` whose route starts with `route` get `reply` instead.
    void script(const QByteArray& method, const QString& route, LoopbackHttpsServer::Reply reply, int times = 1);
    // Scripted answers not used yet are dropped (the service answers as usual again).
    void forgetScripts();
    // The next `times` such requests are held until the cloud's releaseHeld().
    void hold(const QByteArray& method, const QString& route, int times = 1);
    // Upload slots: the link handed out (by the photo's request id); default: https://<storageHost>/...
    void setUploadLink(std::function<std::string(const std::string& requestID)> link);
    // Upload slots for these request ids say "uploaded": true.
    void markUploaded(const std::string& requestID);
    // The attachment link handed out for `attachmentID`.
    void setAttachmentLink(const std::string& attachmentID, const std::string& url);

    // --- object storage
    LoopbackHttpsServer& storage() { return storage_; }
    QSslConfiguration storageClientConfiguration() const { return storage_.clientConfiguration(); }
    // The next `times` PUTs get `reply` (a 403, a redirect...) instead of being stored.
    void scriptStorage(LoopbackHttpsServer::Reply reply, int times = 1);
    // The objects stored by PUT, by request path (query dropped).
    std::map<std::string, QByteArray> objects() const;
    // The same, and forgets them: a long run keeps only what it still checks.
    std::map<std::string, QByteArray> takeObjects();
    std::vector<Request> storageRequests() const { return storage_.requests(); }

private:
    struct Scripted {
        QByteArray method;
        QString route;
        LoopbackHttpsServer::Reply reply;
        int remaining;
    };
    struct Thread {
        Json ticket;
        std::string user;
        std::vector<Json> messages;
    };

    std::optional<LoopbackHttpsServer::Reply> handle(const Request& request);
    LoopbackHttpsServer::Reply route(const Request& request, const QString& route, const std::string& user);
    LoopbackHttpsServer::Reply store(const Request& request);
    Json addMessageLocked(Thread& thread, const std::string& sender, const std::string& text,
                          const std::vector<std::string>& attachments);
    Thread* findLocked(const std::string& id, const std::string& user);

    struct Link {
        std::mutex mutex;
        FakeFeedbackService* self = nullptr;
    };

    FakeCloud& cloud_;
    LoopbackHttpsServer storage_;
    std::shared_ptr<Link> link_;
    mutable std::mutex mutex_;
    std::vector<Thread> threads_; // oldest first
    std::vector<Scripted> scripts_;
    std::vector<Request> requests_;
    std::vector<std::pair<std::string, std::int64_t>> readMarks_;
    std::map<std::string, Json> createdByRequest_; // request_id -> detail answered
    std::function<std::string(const std::string&)> uploadLink_;
    std::map<std::string, bool> markedUploaded_;
    std::map<std::string, std::string> attachmentLinks_;
    std::vector<LoopbackHttpsServer::Reply> storageScripts_;
    std::map<std::string, QByteArray> objects_;
    std::map<std::string, std::string> completed_; // photo request id -> upload id
    std::int64_t clock_ = 0;
};

} // namespace kivo::test
