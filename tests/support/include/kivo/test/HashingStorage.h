#pragma once

#include "kivo/test/TestCertificate.h"

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace kivo::test {

class LoopbackListener;

// A presigned-PUT storage that is never the slow side of a client's benchmark: HTTP/1.1 over TLS on
// 127.0.0.1 (an ephemeral port), a thread per connection, each PUT's body hashed (SHA-256) as it arrives
// and then dropped, answered 200 with the digest as quoted ETag. Bodies must carry a Content-Length;
// anything else is refused and the connection closed. It keeps the digest of every path stored to (the
// target without its query) until they are taken.
class HashingStorage {
public:
    explicit HashingStorage(const TestCertificate& certificate);
    ~HashingStorage();
    HashingStorage(const HashingStorage&) = delete;
    HashingStorage& operator=(const HashingStorage&) = delete;

    std::uint16_t port() const;
    // The digests (lower-case hex) by path stored since the last call; forgets them.
    std::map<std::string, std::string> take();
    // Told of every PUT stored, on its connection's thread, before it is answered (a service that lists
    // what its storage holds learns of it this way). Set before the first request.
    using Stored = std::function<void(const std::string& path, const std::string& sha256, std::uint64_t size)>;
    void onStored(Stored stored) { storedHook_ = std::move(stored); }

    struct Connection;

private:
    void accepted(int socket);
    void serve(Connection& connection);

    struct Context;
    std::unique_ptr<Context> context_;
    std::mutex mutex_;
    std::map<std::string, std::string> stored_;
    Stored storedHook_;
    std::list<std::unique_ptr<Connection>> connections_;
    std::unique_ptr<LoopbackListener> listener_; // last: its thread reaches all of the above
};

} // namespace kivo::test
