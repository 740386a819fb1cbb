// The loopback responder itself, driven by a bare QSslSocket, so the client tests stand on a known base.
#include "TestSupport.h"

#include "kivo/test/LoopbackHttpsServer.h"

#include <gtest/gtest.h>

#include <QSslSocket>

using kivo::async::testing::spinUntil;
using kivo::test::LoopbackHttpsServer;

namespace {

// Connects with the given trust, sends `request`, and reads until the server closes or `until` holds.
struct RawClient {
    QSslSocket socket;
    QByteArray received;
    bool encrypted = false;
    // Any socket error sets this and nothing clears it. That includes the error QSslSocket reports
    // when the server closes the connection, so it only tells something about the handshake while
    // that is being waited for.
    bool failed = false;

    // The handlers are connected before the connection starts, so no signal is missed. They
    // capture `this`, so the client must outlive its socket's signals. The handshake only makes
    // progress while events are processed, which is why the tests wait on the flags afterwards.
    RawClient(const LoopbackHttpsServer& server, const QSslConfiguration& trust) {
        socket.setSslConfiguration(trust);
        QObject::connect(&socket, &QSslSocket::encrypted, [this] { encrypted = true; });
        QObject::connect(&socket, &QSslSocket::readyRead, [this] { received += socket.readAll(); });
        QObject::connect(&socket, &QSslSocket::errorOccurred, [this] { failed = true; });
        socket.connectToHostEncrypted("127.0.0.1", server.port());
    }
};

} // namespace

TEST(LoopbackServer, AnswersOverTlsTrustedOnlyThroughTheTestsConfiguration) {
    LoopbackHttpsServer server;
    server.setHandler([](const LoopbackHttpsServer::Request& request) {
        return LoopbackHttpsServer::Reply::with(201, "echo:" + request.body, {{"X-Seen", request.method}});
    });

    RawClient trusting(server, server.clientConfiguration());
    // Waiting for either outcome lets a refused handshake end the wait at once, and the next
    // assertion then tells the two apart.
    ASSERT_TRUE(spinUntil([&] { return trusting.encrypted || trusting.failed; }));
    ASSERT_TRUE(trusting.encrypted);
    trusting.socket.write("POST /a?b=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
    ASSERT_TRUE(spinUntil([&] { return trusting.received.contains("echo:abc"); }));
    EXPECT_TRUE(trusting.received.startsWith("HTTP/1.1 201 "));
    EXPECT_TRUE(trusting.received.contains("X-Seen: POST"));
    ASSERT_EQ(server.requestCount(), 1);
    EXPECT_EQ(server.requests()[0].target, "/a?b=1");
    // The client sent `Content-Length`, so finding it under a lower-case name shows that the
    // lookup ignores case.
    EXPECT_EQ(server.requests()[0].header("content-length"), QByteArray("3"));

    // The system's roots do not know the certificate: the handshake fails.
    RawClient stranger(server, QSslConfiguration::defaultConfiguration());
    // Nothing here calls ignoreSslErrors, so a verification error ends the handshake and raises
    // `failed`.
    ASSERT_TRUE(spinUntil([&] { return stranger.encrypted || stranger.failed; }));
    EXPECT_FALSE(stranger.encrypted);
}

TEST(LoopbackServer, HoldsTricklesAndDropsOnCommand) {
    LoopbackHttpsServer server;
    server.setHandler([](const LoopbackHttpsServer::Request& request) {
        const auto reply = LoopbackHttpsServer::Reply::with(200, "0123456789");
        if (request.target == "/hold")
            return reply.as(LoopbackHttpsServer::Reply::Mode::hold);
        // The 2 is the number of body bytes sent at first: the client gets the complete head and
        // then "01".
        return reply.as(LoopbackHttpsServer::Reply::Mode::partial, 2);
    });

    RawClient held(server, server.clientConfiguration());
    RawClient trickled(server, server.clientConfiguration());
    ASSERT_TRUE(spinUntil([&] { return held.encrypted && trickled.encrypted; }));
    held.socket.write("GET /hold HTTP/1.1\r\n\r\n");
    trickled.socket.write("GET /trickle HTTP/1.1\r\n\r\n");
    // Ending with the blank line plus "01" proves that the head and exactly two body bytes have
    // arrived. Both replies are then unfinished, so both count as in flight.
    ASSERT_TRUE(spinUntil([&] { return server.inFlight() == 2 && trickled.received.endsWith("\r\n\r\n01"); }));
    // A held reply withholds its status line and headers as well as its body.
    EXPECT_TRUE(held.received.isEmpty());

    server.releaseHeld();
    ASSERT_TRUE(spinUntil([&] { return held.received.endsWith("0123456789"); }));
    // Three more bytes after the first two make five, "01234", so half of the ten-byte body is
    // still owed and this reply stays in flight.
    server.sendMore(3);
    ASSERT_TRUE(spinUntil([&] { return trickled.received.endsWith("01234"); }));
    EXPECT_EQ(server.inFlight(), 1);

    server.dropHeld();
    ASSERT_TRUE(spinUntil([&] { return trickled.socket.state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_EQ(server.inFlight(), 0);
    // The peak stays at 2 even though the current count has gone back to 0.
    EXPECT_EQ(server.maxInFlight(), 2);
}

// Bodies longer than one read, split across the client's writes, and requests sent behind them on the same
// connection: each request keeps exactly its own bytes, in order.
TEST(LoopbackServer, ReadsLongBodiesAndTheRequestsSentBehindThem) {
    LoopbackHttpsServer server;
    server.setHandler([](const LoopbackHttpsServer::Request& request) {
        return LoopbackHttpsServer::Reply::with(200, request.target + ':' + QByteArray::number(request.body.size()));
    });
    QByteArray big(4 * 1024 * 1024 + 3, Qt::Uninitialized);
    // The array starts uninitialized, so every byte must be set. Adding i / 4096 shifts the
    // pattern by one per 4096-byte block: byte 0 is 0, while byte 4096 is 28672 + 1, which is 1 in
    // the low eight bits. A lost or swapped block therefore changes the comparison.
    for (qsizetype i = 0; i < big.size(); ++i)
        big[i] = char(i * 7 + i / 4096);
    const QByteArray head = "PUT /big HTTP/1.1\r\nContent-Length: " + QByteArray::number(big.size()) + "\r\n\r\n";

    RawClient together(server, server.clientConfiguration());
    RawClient split(server, server.clientConfiguration());
    ASSERT_TRUE(spinUntil([&] { return together.encrypted && split.encrypted; }));
    // One write: the long body and two more requests right behind it.
    together.socket.write(head + big + "POST /small HTTP/1.1\r\ncontent-length: 5\r\n\r\nhelloGET /last HTTP/1.1\r\n\r\n");
    // `/last` has no Content-Length, so its body counts as 0 bytes. Waiting for its reply before
    // `split` sends anything fixes the order of the recorded requests that is checked below.
    ASSERT_TRUE(spinUntil([&] { return together.received.endsWith("/last:0"); }));
    // The head alone, then the body in two pieces, each sent out before the next is written.
    const auto sendOut = [&split](const QByteArray& bytes) {
        split.socket.write(bytes);
        // bytesToWrite counts plain bytes not yet encrypted, and encryptedBytesToWrite counts
        // encrypted bytes not yet handed to the system. Both must reach zero before a piece has
        // really left the socket.
        return spinUntil([&split] { return split.socket.bytesToWrite() == 0 && split.socket.encryptedBytesToWrite() == 0; });
    };
    ASSERT_TRUE(sendOut(head));
    ASSERT_TRUE(sendOut(big.left(1000)));
    ASSERT_TRUE(sendOut(big.mid(1000)));
    ASSERT_TRUE(spinUntil([&] { return split.received.endsWith("/big:" + QByteArray::number(big.size())); }));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].target, "/big");
    // Comparing inside EXPECT_TRUE keeps a failure from printing two arrays of 4 MiB each.
    EXPECT_TRUE(requests[0].body == big);
    EXPECT_EQ(requests[1].target, "/small");
    EXPECT_EQ(requests[1].body, "hello");
    EXPECT_EQ(requests[2].method, "GET");
    EXPECT_TRUE(requests[2].body.isEmpty());
    EXPECT_TRUE(requests[3].body == big);
    EXPECT_TRUE(together.received.contains("/big:" + QByteArray::number(big.size())));
    EXPECT_TRUE(together.received.contains("/small:5"));
    // Three requests arrived together on one connection, yet the peak is 1: the next one is not in
    // flight until the reply before it is done.
    EXPECT_EQ(server.maxInFlight(), 1);
}
