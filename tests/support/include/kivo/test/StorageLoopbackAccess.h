#pragma once

#include "kivo/test/FakeFeedbackService.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QUrl>

#include <mutex>
#include <utility>
#include <vector>

namespace kivo::test {

// A network access for clients of the fake storage: every request goes to the storage responder on
// 127.0.0.1 with the link's own host as TLS peer name, so the client's checks of a link still see the
// original URL. The URLs asked for are remembered.
class StorageLoopbackAccess : public QNetworkAccessManager {
public:
    explicit StorageLoopbackAccess(FakeFeedbackService& service)
        : StorageLoopbackAccess(service.storage().port(), service.storageClientConfiguration()) {}
    // A storage responder on 127.0.0.1:`port` (of another process, say) that `configuration` trusts.
    StorageLoopbackAccess(quint16 port, QSslConfiguration configuration)
        : port_(port), configuration_(std::move(configuration)) {}
    std::vector<QUrl> requested() const;

protected:
    QNetworkReply* createRequest(Operation operation, const QNetworkRequest& original, QIODevice* data) override;

private:
    quint16 port_;
    QSslConfiguration configuration_;
    mutable std::mutex mutex_;
    std::vector<QUrl> requested_;
};

} // namespace kivo::test
