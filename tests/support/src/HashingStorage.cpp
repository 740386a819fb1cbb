/*
 * Serves HTTPS uploads on the loopback address and keeps only the SHA-256 of each body, not the
 * body itself. The listener hands each socket to accepted(), which gives it a thread that runs
 * serve() until the client closes, asks to close or breaks the framing rules. serve() reads a
 * head, feeds the body to the digest in pieces and files the result under the request path, where
 * take() collects it. The mutex guards the stored hashes and the list of connections; TLS state
 * and buffers belong to one thread each.
 */
#include "kivo/test/HashingStorage.h"

#include "LoopbackListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <utility>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

namespace kivo::test {

namespace {

// Bounds a head that never ends. The size is tested before each read, so the last read may carry
// the data somewhat past it; with no blank line found by then, the request gets 400.
constexpr std::size_t headLimit = 64 * 1024;

std::string lower(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(), [](unsigned char c) { return std::tolower(c); });
    return result;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// What serve() needs from a request head. The path has its query cut off, so a signed address and
// a plain one are stored under the same key.
struct Head {
    std::string method;
    std::string path;
    std::optional<std::uint64_t> contentLength;
    bool otherFraming = false; // a transfer coding, or a length that is not one number
    bool close = false;
    bool expectsContinue = false;
};

// Expects the head up to and including the line break of its last line. Returns nothing if the
// request line lacks two spaces or a header line lacks a colon.
std::optional<Head> parseHead(std::string_view text) {
    Head head;
    std::size_t end = text.find("\r\n");
    const std::string_view requestLine = text.substr(0, end);
    const std::size_t first = requestLine.find(' ');
    // For "PUT /a?x=1 HTTP/1.1" the two spaces enclose the target /a?x=1, and the path kept is /a.
    const std::size_t second = requestLine.find(' ', first == std::string_view::npos ? first : first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos)
        return std::nullopt;
    head.method = std::string(requestLine.substr(0, first));
    const std::string_view target = requestLine.substr(first + 1, second - first - 1);
    head.path = std::string(target.substr(0, target.find('?')));
    // The end index marks the line break before the next header. The loop stops at the final break
    // because no text follows it.
    while (end != std::string_view::npos && end + 2 < text.size()) {
        const std::size_t start = end + 2;
        end = text.find("\r\n", start);
        const std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            return std::nullopt;
        const std::string name = lower(line.substr(0, colon));
        const std::string value = lower(trimmed(line.substr(colon + 1)));
        if (name == "content-length") {
            char* rest = nullptr;
            const unsigned long long length = std::strtoull(value.c_str(), &rest, 10);
            // A value such as 12x stops the conversion at the x. An empty value needs its own
            // test, because the conversion then ends at the terminator as a good one does. A
            // second length header is refused even if it repeats the first.
            if (value.empty() || *rest != '\0' || head.contentLength)
                head.otherFraming = true;
            head.contentLength = length;
        } else if (name == "transfer-encoding") {
            head.otherFraming = true;
        } else if (name == "connection") {
            head.close = value.find("close") != std::string::npos;
        } else if (name == "expect") {
            head.expectsContinue = value == "100-continue";
        }
    }
    return head;
}

// Writes the high half of each byte first, so 0x3f becomes 3f and a 32-byte digest gives 64
// characters.
std::string hex(const unsigned char* bytes, unsigned size) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

} // namespace

struct HashingStorage::Context {
    SSL_CTX* tls = nullptr;
    // OpenSSL accepts null here, so this also works when the constructor throws because no context
    // could be made.
    ~Context() { SSL_CTX_free(tls); }
};

struct HashingStorage::Connection {
    int socket = -1;
    std::atomic<bool> done = false;
    std::thread thread;
    // The order matters: shutdown wakes a thread blocked in a read, join waits until it has
    // finished, and only then is the descriptor closed, so its number cannot be reused while the
    // thread still holds it.
    ~Connection() {
        ::shutdown(socket, SHUT_RDWR);
        if (thread.joinable())
            thread.join();
        ::close(socket);
    }
};

HashingStorage::HashingStorage(const TestCertificate& certificate) : context_(std::make_unique<Context>()) {
    context_->tls = SSL_CTX_new(TLS_server_method());
    BIO* certificateBio = BIO_new_mem_buf(certificate.certificatePem.constData(), int(certificate.certificatePem.size()));
    BIO* keyBio = BIO_new_mem_buf(certificate.keyPem.constData(), int(certificate.keyPem.size()));
    X509* x509 = PEM_read_bio_X509(certificateBio, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    const bool loaded = context_->tls && x509 && key && SSL_CTX_use_certificate(context_->tls, x509) == 1 &&
                        SSL_CTX_use_PrivateKey(context_->tls, key) == 1;
    // The TLS context holds its own references to the certificate and key, so the local ones are
    // released on success and on failure alike. The free functions accept null.
    X509_free(x509);
    EVP_PKEY_free(key);
    BIO_free(certificateBio);
    BIO_free(keyBio);
    if (!loaded)
        throw std::runtime_error("hashing storage: OpenSSL did not take the certificate");

    // Created last, so the TLS context is loaded before a socket can reach accepted().
    listener_ = std::make_unique<LoopbackListener>("hashing storage", [this](int socket) { accepted(socket); });
}

HashingStorage::~HashingStorage() {
    listener_->stop();
    std::lock_guard lock(mutex_);
    connections_.clear();
}

std::uint16_t HashingStorage::port() const { return listener_->port(); }

// Hands over the hashes and leaves the map empty, so each call returns only uploads since the one
// before.
std::map<std::string, std::string> HashingStorage::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(stored_, {});
}

void HashingStorage::accepted(int socket) {
    auto connection = std::make_unique<Connection>();
    connection->socket = socket;
    Connection* raw = connection.get();
    std::lock_guard lock(mutex_);
    // Removing a finished connection joins its thread. That is quick, since done is set as the
    // thread's last step, when serve() has returned and no longer needs the mutex.
    connections_.remove_if([](const std::unique_ptr<Connection>& old) { return old->done.load(); });
    connections_.push_back(std::move(connection));
    // The thread is assigned while the lock is held, so no other call can find a listed connection
    // whose thread is not set yet.
    raw->thread = std::thread([this, raw] {
        serve(*raw);
        raw->done = true;
    });
}

void HashingStorage::serve(Connection& connection) {
    SSL* tls = SSL_new(context_->tls);
    SSL_set_fd(tls, connection.socket);
    const auto send = [tls](std::string_view text) {
        return SSL_write(tls, text.data(), int(text.size())) == int(text.size());
    };
    std::vector<char> buffer(256 * 1024);
    // Carries over between requests, so a client may send the next request without waiting for the
    // reply to this one.
    std::string pending; // bytes read past the current head
    EVP_MD_CTX* digest = EVP_MD_CTX_new();
    if (SSL_accept(tls) == 1) {
        for (bool open = true; open;) {
            std::size_t headEnd;
            while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos && pending.size() < headLimit) {
                const int got = SSL_read(tls, buffer.data(), int(buffer.size()));
                if (got <= 0) {
                    open = false;
                    break;
                }
                pending.append(buffer.data(), std::size_t(got));
            }
            if (!open)
                break;
            // Two bytes past the found position keep the last header's own line break, as
            // parseHead() expects.
            const std::optional<Head> head =
                headEnd == std::string::npos ? std::nullopt : parseHead(std::string_view(pending).substr(0, headEnd + 2));
            // Without a single plain length the end of the body is unknown, and so is the start of
            // the next request. The connection is therefore closed after the 400.
            if (!head || head->otherFraming || (head->method == "PUT" && !head->contentLength)) {
                send("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                break;
            }
            pending.erase(0, headEnd + 4);
            // A client that sent this header may hold its body back until it gets the interim
            // reply, so it must go out before the body is read.
            if (head->expectsContinue && !send("HTTP/1.1 100 Continue\r\n\r\n"))
                break;
            const std::uint64_t size = head->contentLength.value_or(0);
            std::uint64_t left = size;
            EVP_DigestInit_ex(digest, EVP_sha256(), nullptr);
            // With a length of 10 and 30 bytes already read, 10 go to the digest and 20 stay for
            // the next request. With only 4 read, the loop below fetches the other 6.
            const std::size_t buffered = std::size_t(std::min<std::uint64_t>(left, pending.size()));
            EVP_DigestUpdate(digest, pending.data(), buffered);
            pending.erase(0, buffered);
            left -= buffered;
            while (left > 0) {
                const int got = SSL_read(tls, buffer.data(), int(std::min<std::uint64_t>(left, buffer.size())));
                if (got <= 0) {
                    open = false;
                    break;
                }
                EVP_DigestUpdate(digest, buffer.data(), std::size_t(got));
                left -= std::uint64_t(got);
            }
            // A body cut short leaves no hash and gets no reply.
            if (!open)
                break;
            // Other methods are refused only after their body has been read, which leaves the
            // connection at the start of the next request.
            if (head->method != "PUT") {
                open = send("HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n") && !head->close;
                continue;
            }
            unsigned char value[EVP_MAX_MD_SIZE];
            unsigned valueSize = 0;
            EVP_DigestFinal_ex(digest, value, &valueSize);
            const std::string sha256 = hex(value, valueSize);
            {
                // The lock covers just the map, so the hook runs without it and may call take(). A
                // second upload to the same path replaces the first hash.
                std::lock_guard lock(mutex_);
                stored_[head->path] = sha256;
            }
            // Runs on the connection's thread before the reply is sent: once the client sees 200,
            // the hash is stored and the hook has returned. Uploads on different connections can
            // call it at the same time.
            if (storedHook_)
                storedHook_(head->path, sha256, size);
            open = send("HTTP/1.1 200 OK\r\nETag: \"" + sha256 + "\"\r\nContent-Length: 0\r\n" +
                        (head->close ? "Connection: close\r\n\r\n" : "\r\n")) &&
                   !head->close;
        }
        SSL_shutdown(tls);
    }
    EVP_MD_CTX_free(digest);
    SSL_free(tls);
}

} // namespace kivo::test
