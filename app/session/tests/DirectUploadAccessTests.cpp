// The direct PUT of a file or a buffer against the loopback HTTPS responder: what arrives, the answers of
// every framing, kept connections, failures, abort, and the requests left to Qt.
#include "TestSupport.h"

#include "app/session/DirectUploadAccess.h"
#include "kivo/test/LoopbackHttpsServer.h"
#include "kivo/test/TempDir.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QFile>
#include <QNetworkReply>
#include <QTcpServer>

#include <memory>

using namespace kivo::session;
using kivo::async::testing::spinUntil;
using kivo::test::LoopbackHttpsServer;
using Reply = LoopbackHttpsServer::Reply;
using Mode = LoopbackHttpsServer::Reply::Mode;

namespace {

// Bytes 0, 1, ... 250, 0, 1, ...: a body long enough for many writes, in which a lost or repeated piece shows.
QByteArray pattern(qsizetype size) {
    // Left uninitialized because the loop writes every byte.
    QByteArray bytes(size, Qt::Uninitialized);
    // The period 251 is prime, so it does not line up with block sizes that are powers of two:
    // byte 4096 is 80, not 0, and a block sent twice or dropped changes the content.
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(i % 251);
    return bytes;
}

// What a reply did, collected as it went.
struct Watched {
    // Not owned here; the slots connected in watch() read through it.
    QNetworkReply* reply = nullptr;
    // Counted rather than flagged, so that a second finished signal is noticed.
    int finishedSignals = 0;
    QByteArray body;
    // Stays at -1 until a progress signal arrives, which keeps "no signal" apart from "0 bytes
    // sent".
    qint64 lastSent = -1;
    qint64 lastTotal = -1;
};

// Each test gets its own responder, access object and folder, so connection and request counts
// start at zero. The access object is declared after the server and is therefore destroyed before
// it.
class DirectUpload : public ::testing::Test {
protected:
    // Carries the TLS configuration that accepts the responder's certificate. The flag decides
    // which of the two sending paths a PUT takes.
    QNetworkRequest request(const QString& path, bool manualRedirects = true) const {
        QNetworkRequest request(server.url(path));
        request.setSslConfiguration(server.clientConfiguration());
        request.setRawHeader("Content-Type", "application/octet-stream");
        if (manualRedirects)
            request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        return request;
    }

    // Must be called before control returns to the event loop, or early signals would be missed.
    // The slots hold the bare address of the heap object, which stays the same when the unique_ptr
    // is moved, so the caller has to keep the result alive as long as the reply can emit.
    std::unique_ptr<Watched> watch(QNetworkReply* reply) {
        auto watched = std::make_unique<Watched>();
        Watched* raw = watched.get();
        raw->reply = reply;
        QObject::connect(reply, &QNetworkReply::readyRead, reply, [raw] { raw->body += raw->reply->readAll(); });
        QObject::connect(reply, &QNetworkReply::uploadProgress, reply, [raw](qint64 sent, qint64 total) {
            raw->lastSent = sent;
            raw->lastTotal = total;
        });
        QObject::connect(reply, &QNetworkReply::finished, reply, [raw] {
            ++raw->finishedSignals;
            // Picks up bytes that no readyRead slot has taken yet.
            raw->body += raw->reply->readAll();
        });
        return watched;
    }

    std::unique_ptr<Watched> putBuffer(const QString& path, const QByteArray& bytes, bool manualRedirects = true) {
        return watch(access.put(request(path, manualRedirects), bytes));
    }

    // Writes the bytes to a new numbered file and sends it as a device. It returns null when the
    // file cannot be written or opened, which finish() turns into a failed wait.
    std::unique_ptr<Watched> putFile(const QString& path, const QByteArray& bytes) {
        const QString name = QString::fromStdString(folder.file("body-" + std::to_string(++files)));
        {
            // The inner block closes the file, so its buffered bytes are on disk before it is
            // opened for reading.
            QFile out(name);
            if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size())
                return nullptr;
        }
        // On the heap, because the upload goes on reading after this method has returned.
        auto* file = new QFile(name);
        if (!file->open(QIODevice::ReadOnly))
            return nullptr;
        QNetworkReply* reply = access.sendCustomRequest(request(path), "PUT", file);
        // Ties the file's life to the reply, which deletes it as its child.
        file->setParent(reply);
        return watch(reply);
    }

    // Runs the event loop until the reply has ended, with success or with an error; tests check
    // which one themselves.
    static bool finish(const std::unique_ptr<Watched>& watched) {
        return watched && spinUntil([&] { return watched->reply->isFinished(); });
    }

    // Gives 0 when no status line arrived, since the attribute is then an invalid variant.
    static int status(const std::unique_ptr<Watched>& watched) {
        return watched->reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    }

    LoopbackHttpsServer server;
    DirectUploadAccess access;
    kivo::test::TempDir folder{"direct-upload"};
    int files = 0;
};

TEST_F(DirectUpload, AFileOrABufferArrivesWholeAndTheConnectionServesTheNextPut) {
    server.setHandler([](const LoopbackHttpsServer::Request& request) {
        return Reply::with(201, "stored " + QByteArray::number(request.body.size()), {{"ETag", "\"e-" + request.target.mid(1) + "\""}});
    });
    // Several times the writes and the queue the access keeps, and not a multiple of either.
    const QByteArray bytes = pattern(700'001);
    // The file PUT is finished before the buffer PUT starts; run side by side, they could not
    // share one connection and the count at the end would be 2.
    auto fromFile = putFile(QStringLiteral("/file"), bytes);
    ASSERT_TRUE(finish(fromFile));
    auto fromBuffer = putBuffer(QStringLiteral("/buffer"), bytes);
    ASSERT_TRUE(finish(fromBuffer));

    for (const auto* watched : {fromFile.get(), fromBuffer.get()}) {
        EXPECT_EQ(watched->reply->error(), QNetworkReply::NoError) << watched->reply->errorString().toStdString();
        EXPECT_EQ(watched->reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 201);
        EXPECT_EQ(watched->body, "stored 700001");
        EXPECT_EQ(watched->finishedSignals, 1);
        EXPECT_EQ(watched->lastSent, bytes.size()) << "the last progress is the whole body";
        EXPECT_EQ(watched->lastTotal, bytes.size());
    }
    // The two lookups differ in letter case on purpose: header names are matched without regard to
    // it.
    EXPECT_EQ(fromFile->reply->rawHeader("ETag"), "\"e-file\"");
    EXPECT_EQ(fromBuffer->reply->rawHeader("etag"), "\"e-buffer\"");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "PUT");
        EXPECT_EQ(request.body, bytes) << request.target.toStdString();
        EXPECT_EQ(request.header("Content-Type"), QByteArray("application/octet-stream"));
        EXPECT_EQ(request.header("Content-Length"), QByteArray("700001"));
    }
    EXPECT_EQ(server.connectionCount(), 1) << "the second PUT went over the first one's connection";
}

TEST_F(DirectUpload, AnswersOfEveryFramingAndStatus) {
    // The chunked row has pieces of 4 and 5 bytes, which join to "Wikipedia"; the chunk extension
    // and the trailer must not show up in the body. The row that ends at the close has neither a
    // length nor chunks, so the end of the connection is the end of the body. Error statuses still
    // deliver their bodies.
    const struct {
        const char* path;
        Reply reply;
        int status;
        QByteArray body;
        QNetworkReply::NetworkError error;
    } cases[] = {
        {"/length", Reply::with(200, "counted body"), 200, "counted body", QNetworkReply::NoError},
        {"/chunked",
         Reply::with(200, "4\r\nWiki\r\n5;ext=1\r\npedia\r\n0\r\nTrailer: x\r\n\r\n", {{"Transfer-Encoding", "chunked"}})
             .withoutLength(),
         200, "Wikipedia", QNetworkReply::NoError},
        {"/until-close", Reply::with(200, "read until the server closes").withoutLength(), 200,
         "read until the server closes", QNetworkReply::NoError},
        {"/empty", Reply::with(204), 204, "", QNetworkReply::NoError},
        {"/refused", Reply::with(403, R"({"error":"signature"})"), 403, R"({"error":"signature"})",
         QNetworkReply::ContentAccessDenied},
        {"/missing", Reply::with(404, "no such key"), 404, "no such key", QNetworkReply::ContentNotFoundError},
        {"/broken", Reply::with(500, "down"), 500, "down", QNetworkReply::InternalServerError},
    };
    // Looks the answer up by path. An unlisted path gets 400, so a misspelt one fails its row.
    server.setHandler([&cases](const LoopbackHttpsServer::Request& request) {
        for (const auto& c : cases)
            if (request.target == c.path)
                return c.reply;
        return Reply::with(400);
    });
    // All rows go through one access object in sequence, so framing bytes left unread on a kept
    // connection would spoil the next row.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto put = putBuffer(QString::fromLatin1(c.path), pattern(1000));
        ASSERT_TRUE(finish(put));
        EXPECT_EQ(status(put), c.status);
        EXPECT_EQ(put->body, c.body);
        EXPECT_EQ(put->reply->error(), c.error);
        EXPECT_EQ(put->finishedSignals, 1);
    }
}

TEST_F(DirectUpload, APutOnAKeptConnectionTheServerEndedIsSentAgainOnANewOne) {
    // The server closes the kept connection when the second PUT arrives on it, before answering: as a
    // server does that drops an idle connection while the request is on its way.
    int seconds = 0;
    // The counter moves only for the second path: its first arrival is dropped and its repeat is
    // answered.
    server.setHandler([&seconds](const LoopbackHttpsServer::Request& request) {
        if (request.target == "/second" && seconds++ == 0)
            return Reply::with(200).as(Mode::drop);
        return Reply::with(200, request.target + " " + QByteArray::number(request.body.size()));
    });
    auto first = putBuffer(QStringLiteral("/first"), pattern(5000));
    ASSERT_TRUE(finish(first));
    EXPECT_EQ(first->body, "/first 5000");
    // Sent from a file, so the repeat works only if the device is taken back to its start after
    // part or all of it was read.
    auto second = putFile(QStringLiteral("/second"), pattern(300'000));
    ASSERT_TRUE(finish(second));
    EXPECT_EQ(second->reply->error(), QNetworkReply::NoError) << second->reply->errorString().toStdString();
    EXPECT_EQ(second->body, "/second 300000");
    // One connection for the first PUT and its dropped follower, one for the repeat.
    EXPECT_EQ(server.connectionCount(), 2);
    const auto requests = server.requests();
    // The responder records the dropped request too: the first PUT, the dropped one, and its
    // repeat.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].target, "/second");
    EXPECT_EQ(requests[2].target, "/second");
    EXPECT_EQ(requests[2].body, pattern(300'000)) << "sent again from its first byte";
}

TEST_F(DirectUpload, TransportFailuresAndAbortEndWithQtsCodes) {
    // Listening and closing again yields a port on which nobody answers.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const quint16 freePort = closed.serverPort();
    closed.close();
    QNetworkRequest nobody(QUrl(QStringLiteral("http://127.0.0.1:%1/x").arg(freePort)));
    nobody.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    auto refused = watch(access.put(nobody, pattern(10)));
    ASSERT_TRUE(finish(refused));
    EXPECT_EQ(refused->reply->error(), QNetworkReply::ConnectionRefusedError);

    server.setHandler([](const LoopbackHttpsServer::Request& request) {
        if (request.target == "/drop")
            return Reply::with(200).as(Mode::drop);
        if (request.target == "/stall")
            return Reply::with(200).as(Mode::stall);
        if (request.target == "/body")
            return Reply::with(200, "an answer with a body");
        return Reply::with(200);
    });
    // This is the first request to the responder, so no kept connection is involved, and here the
    // drop is reported as an error instead of leading to a successful repeat.
    auto dropped = putBuffer(QStringLiteral("/drop"), pattern(10));
    ASSERT_TRUE(finish(dropped));
    EXPECT_EQ(dropped->reply->error(), QNetworkReply::RemoteHostClosedError);

    QNetworkRequest untrusted = request(QStringLiteral("/x"));
    // The default configuration does not know the responder's certificate, so the handshake fails
    // before any HTTP is sent.
    untrusted.setSslConfiguration(QSslConfiguration::defaultConfiguration());
    auto stranger = watch(access.put(untrusted, pattern(10)));
    ASSERT_TRUE(finish(stranger));
    EXPECT_EQ(stranger->reply->error(), QNetworkReply::SslHandshakeFailedError);

    // Aborted while the server holds back its answer: ended at once, and its connection is not kept.
    auto stalled = putBuffer(QStringLiteral("/stall"), pattern(200'000));
    // Waits until the responder holds the request, so the abort falls in the time between request
    // and answer.
    ASSERT_TRUE(spinUntil([&] { return server.inFlight() == 1; }));
    // Taken before the abort; the next PUT must raise it by exactly one.
    const int connections = server.connectionCount();
    stalled->reply->abort();
    // Checked without running the event loop: abort() has to finish the reply before it returns.
    EXPECT_TRUE(stalled->reply->isFinished());
    EXPECT_EQ(stalled->reply->error(), QNetworkReply::OperationCanceledError);
    EXPECT_EQ(stalled->finishedSignals, 1);
    auto after = putBuffer(QStringLiteral("/after"), pattern(10));
    ASSERT_TRUE(finish(after));
    EXPECT_EQ(after->reply->error(), QNetworkReply::NoError);
    EXPECT_EQ(server.connectionCount(), connections + 1);
    EXPECT_EQ(stalled->finishedSignals, 1) << "nothing more arrives for an aborted reply";

    // Aborted by a slot of its first readyRead: it ends once, as cancelled.
    auto early = putBuffer(QStringLiteral("/body"), pattern(10));
    // Connected after the slot from watch(), so it runs after that one has read the bytes, and it
    // aborts while the access is still inside its own signal.
    QObject::connect(early->reply, &QNetworkReply::readyRead, early->reply, [&early] { early->reply->abort(); });
    ASSERT_TRUE(finish(early));
    EXPECT_EQ(early->reply->error(), QNetworkReply::OperationCanceledError);
    // Gives a second finished signal, if one was queued, time to arrive before the count is
    // checked.
    kivo::async::testing::spinRounds();
    EXPECT_EQ(early->finishedSignals, 1);
}

TEST_F(DirectUpload, APutThatFollowsRedirectsKeepsQtsBehaviour) {
    // A 307 keeps method and body, so the followed PUT must deliver all 2000 bytes again at the
    // new path, while the manual one ends with the 307 itself.
    server.setHandler([](const LoopbackHttpsServer::Request& request) {
        if (request.target == "/moved")
            return Reply::with(307, {}, {{"Location", "/stored"}});
        return Reply::with(200, "at " + request.target + " " + QByteArray::number(request.body.size()));
    });
    // Only a PUT that asks for no redirect is sent directly; the other is followed by Qt.
    auto followed = putBuffer(QStringLiteral("/moved"), pattern(2000), false);
    ASSERT_TRUE(finish(followed));
    EXPECT_EQ(status(followed), 200);
    EXPECT_EQ(followed->body, "at /stored 2000");

    auto manual = putBuffer(QStringLiteral("/moved"), pattern(2000));
    ASSERT_TRUE(finish(manual));
    EXPECT_EQ(status(manual), 307);
    EXPECT_EQ(manual->reply->rawHeader("Location"), "/stored");
}

} // namespace
