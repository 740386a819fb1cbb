#pragma once

// A network access manager whose PUT of a file or an in-memory buffer goes over a connection of its own on
// the manager's thread: the head, the body in large writes as fast as the socket takes them, then the
// answer as it comes. The connection stays open for the next such PUT to the same host, port and TLS
// settings. Qt's own path hands every 16 KiB of an upload from its HTTP thread to the manager's thread and
// back, which holds a large body to a fraction of what the connection carries.
//
// For the PUTs it takes the reply behaves as Qt's does: the answer of any status with its headers and
// body; for a status of 400 or more, and for a failed connection, Qt's error codes; upload progress at most
// every 100 ms and at the end; the request's transfer timeout; abort() ending it at once. Redirects are
// never followed, so it takes only requests that ask for none; HTTP/1.1 only. A PUT it cannot take the
// same way (automatic redirects, a proxy, cookies to send, credentials in the address, HTTP/2 by prior
// knowledge, a body that is neither a file nor a buffer) and every other request go through
// QNetworkAccessManager.

#include <QNetworkAccessManager>

#include <memory>

namespace kivo::session {

namespace detail {
class UploadConnections;
}

class DirectUploadAccess : public QNetworkAccessManager {
public:
    explicit DirectUploadAccess(QObject* parent = nullptr);
    ~DirectUploadAccess() override;

protected:
    QNetworkReply* createRequest(Operation operation, const QNetworkRequest& request, QIODevice* outgoingData) override;

private:
    bool takesRequest(Operation operation, const QNetworkRequest& request, QIODevice* outgoingData);

    // Shared with the replies, which may outlive the manager for a moment while they wind down.
    std::shared_ptr<detail::UploadConnections> connections_;
};

} // namespace kivo::session
