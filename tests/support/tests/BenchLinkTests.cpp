// The benchmarks' stand-ins for a network: the paced link relays what each side sends, unchanged and in
// order, and passes on each side's end; the hashing storage keeps the digest of what each PUT carried, on
// one connection after another, and refuses a body it cannot frame.

#include "kivo/test/HashingStorage.h"
#include "kivo/test/PacedLink.h"

#include <gtest/gtest.h>

#include <openssl/sha.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using kivo::test::HashingStorage;
using kivo::test::PacedLink;
using kivo::test::TestCertificate;

// Gives a blocking loopback socket the caller must close, or -1 when the connection is refused.
// `port` is in host byte order.
int connectTo(std::uint16_t port) {
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(socket);
        return -1;
    }
    return socket;
}

bool sendAll(int socket, const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
        // A single send may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a peer
        // that has gone into an error return; otherwise SIGPIPE would end the test process.
        const ssize_t n = ::send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += std::size_t(n);
    }
    return true;
}

// Blocks until the peer ends its sending side. An error stops the loop just as an end does, so
// callers compare the content they got.
std::string readToEnd(int socket) {
    std::string bytes;
    char buffer[65536];
    for (ssize_t n; (n = ::recv(socket, buffer, sizeof buffer, 0)) > 0;)
        bytes.append(buffer, std::size_t(n));
    return bytes;
}

std::string sha256(const std::string& bytes) {
    unsigned char value[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), value);
    static const char digits[] = "0123456789abcdef";
    std::string text;
    // High half first: 0xA7 gives digits[10] and digits[7], "a7".
    for (const unsigned char byte : value)
        text += {digits[byte >> 4], digits[byte & 15]};
    return text;
}

std::string noise(std::size_t size, unsigned seed) {
    // A fixed seed gives the same bytes on each run, and different seeds keep the bodies distinct.
    std::mt19937 generator(seed); // filler bytes
    std::string bytes(size, '\0');
    for (char& byte : bytes)
        byte = char(generator());
    return bytes;
}

TEST(PacedLink, CarriesBothDirectionsUnchangedAndPassesEachEnd) {
    // The far side reads until the client's end arrives through the link, then answers the bytes reversed.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks a free one; getsockname below reads it back, still in
    // network byte order.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    std::string received;
    // `received` is written on this thread and read by the test after join(), so it needs no lock.
    std::thread server([&] {
        const int socket = ::accept(listener, nullptr, nullptr);
        received = readToEnd(socket);
        std::string answer(received.rbegin(), received.rend());
        sendAll(socket, answer);
        ::close(socket);
    });

    const std::string sent = noise(3 << 20, 1);
    std::string answered;
    {
        // The link lives in this block alone and is gone before the far side's thread is joined.
        PacedLink link(ntohs(address.sin_port), 1e9, std::chrono::milliseconds(2));
        const int client = connectTo(link.port());
        ASSERT_GE(client, 0);
        EXPECT_TRUE(sendAll(client, sent));
        ::shutdown(client, SHUT_WR);
        // The shutdown above closed just the sending direction, so the client can still receive.
        // The far side answers once it has seen that end; a link that swallowed it would leave
        // both sides waiting.
        answered = readToEnd(client);
        ::close(client);
    }
    server.join();
    ::close(listener);
    // Comparing inside EXPECT_TRUE keeps a failure from printing 3 MiB of noise; the sizes are
    // reported instead.
    EXPECT_TRUE(received == sent) << "the far side got " << received.size() << " of " << sent.size() << " bytes";
    EXPECT_TRUE(answered == std::string(sent.rbegin(), sent.rend())) << "got back " << answered.size() << " bytes";
}

// One TLS connection's worth of requests; the storage's answers until it closes.
std::string exchange(std::uint16_t port, const std::string& requests) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* tls = SSL_new(context);
    const int socket = connectTo(port);
    SSL_set_fd(tls, socket);
    std::string answers;
    // The requests go out in one write before an answer is read, so two PUTs arrive back to back.
    // The context asks for no verification, so the self-signed certificate is accepted.
    if (SSL_connect(tls) == 1 && SSL_write(tls, requests.data(), int(requests.size())) == int(requests.size())) {
        char buffer[4096];
        // Ends when the storage closes the connection. That is why the last PUT of the first case
        // carries "Connection: close".
        for (int n; (n = SSL_read(tls, buffer, sizeof buffer)) > 0;)
            answers.append(buffer, std::size_t(n));
    }
    SSL_free(tls);
    SSL_CTX_free(context);
    ::close(socket);
    return answers;
}

TEST(HashingStorage, KeepsTheDigestOfEachPutAndRefusesBodiesItCannotFrame) {
    const std::string first = noise(300'000, 2);
    const std::string second = noise(70'000, 3);
    // `more` holds complete header lines with their own line ends, placed before the blank line
    // that starts the body.
    const auto put = [](const std::string& target, const std::string& body, const std::string& more = {}) {
        return "PUT " + target + " HTTP/1.1\r\nHost: storage\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n" + more + "\r\n" + body;
    };
    struct Case {
        const char* name;
        std::string requests;
        std::vector<std::string> statuses; // the status lines' codes, in order
        std::map<std::string, std::string> stored;
    };
    const std::vector<Case> cases = {
        {"two PUTs on one connection, the query dropped from the path",
         put("/storage/a/1/1?sig=x", first) + put("/storage/a/1/2", second, "Connection: close\r\n"),
         {"200", "200"},
         {{"/storage/a/1/1", sha256(first)}, {"/storage/a/1/2", sha256(second)}}},
        {"a chunked body", "PUT /c HTTP/1.1\r\nHost: s\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", {"400"}, {}},
        {"a PUT without a length", "PUT /d HTTP/1.1\r\nHost: s\r\n\r\n", {"400"}, {}},
        {"two lengths", "PUT /e HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc", {"400"}, {}},
        {"a length that is no number", "PUT /f HTTP/1.1\r\nContent-Length: 3x\r\n\r\nabc", {"400"}, {}},
    };
    // One storage serves all cases, so take() must also empty it: the chunked case expects an
    // empty map right after two bodies were stored.
    HashingStorage storage(TestCertificate::make());
    for (const Case& c : cases) {
        const std::string answers = exchange(storage.port(), c.requests);
        std::vector<std::string> statuses;
        // "HTTP/1.1 " is nine characters, so the code starts at `at` + 9, and the same step moves
        // the search past this match.
        for (std::size_t at = 0; (at = answers.find("HTTP/1.1 ", at)) != std::string::npos; at += 9)
            statuses.push_back(answers.substr(at + 9, 3));
        EXPECT_EQ(statuses, c.statuses) << c.name;
        for (const auto& [path, digest] : c.stored)
            EXPECT_NE(answers.find("ETag: \"" + digest + "\""), std::string::npos) << c.name << ": " << path;
        EXPECT_EQ(storage.take(), c.stored) << c.name;
    }
}

} // namespace
