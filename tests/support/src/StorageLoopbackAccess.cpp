#include "kivo/test/StorageLoopbackAccess.h"

namespace kivo::test {

std::vector<QUrl> StorageLoopbackAccess::requested() const {
    const std::lock_guard lock(mutex_);
    return requested_;
}

QNetworkReply* StorageLoopbackAccess::createRequest(Operation operation, const QNetworkRequest& original,
                                                    QIODevice* data) {
    QNetworkRequest request(original);
    QUrl url = request.url();
    {
        const std::lock_guard lock(mutex_);
        // Stored before the rewrite, so requested() returns the URLs callers asked for.
        requested_.push_back(url);
    }
    // Taken before the host is replaced, so certificate names are matched against the original
    // host.
    request.setPeerVerifyName(url.host());
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(port_);
    request.setUrl(url);
    request.setSslConfiguration(configuration_);
    return QNetworkAccessManager::createRequest(operation, request, data);
}

} // namespace kivo::test
