/*
 * Relays TCP connections on the loopback interface to a target port while imitating a link of
 * limited speed and fixed latency. Each accepted client gets its own connection to the target and
 * two Directions, each with a reader and a writer thread joined by a queue. The reader stamps data
 * with its arrival time plus the latency, and the writer waits until the shared Wire has carried
 * it. All connections book time on the same two Wires, one per direction, so they compete for the
 * same bandwidth.
 */
#include "kivo/test/PacedLink.h"

#include "LoopbackListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kivo::test {

namespace {

using Clock = std::chrono::steady_clock;

// The link hands bytes over in slices this large, each once its last byte has crossed.
constexpr std::size_t sliceBytes = 16 * 1024;

// send() may take only part of the data, so this loops until all of it is accepted. MSG_NOSIGNAL
// turns a vanished peer into an error return instead of a SIGPIPE that would end the test process.
bool sendAll(int socket, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t sent = ::send(socket, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

// Switches off Nagle's algorithm, which could hold back small writes and add delay beyond what the
// link models.
void noDelay(int socket) {
    const int on = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

} // namespace

// One direction of the link, shared by every connection: the time it is next free to carry a byte.
struct PacedLink::Wire {
    // Needed because the writer threads of all connections in this direction book on the same
    // wire.
    std::mutex mutex;
    Clock::time_point free = Clock::now();

    // Books `size` bytes due at `due` on the wire; gives the time their last byte has crossed.
    Clock::time_point book(Clock::time_point due, std::size_t size, double bytesPerSecond) {
        std::lock_guard lock(mutex);
        // A slice starts when it is due or when the wire falls free, whichever is later. At
        // 1,000,000 bytes per second 16384 bytes take 16.384 ms: with the wire free at 100 ms and
        // a slice due at 120 ms it ends at 136.384 ms, and a second slice with the same due time
        // ends at 152.768 ms.
        free = std::max(free, due) +
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(size / bytesPerSecond));
        return free;
    }
};

// One direction of one connection: a reader that takes what the sender wrote, stamped with the time it is
// due at the far end, and a writer that hands it over as the shared wire carries it.
struct PacedLink::Direction {
    struct Chunk {
        Clock::time_point due;
        std::vector<char> bytes; // empty: the sender's end
    };

    Direction(int from, int to, Wire& wire, double bytesPerSecond, Clock::duration latency, std::size_t capacity)
        : from(from), to(to), wire(wire), bytesPerSecond(bytesPerSecond), latency(latency), capacity(capacity) {}

    // Both threads keep a pointer to this object, so it must stay at one address until join()
    // returns.
    void start() {
        reader = std::thread([this] { read(); });
        writer = std::thread([this] { write(); });
    }

    void stop() {
        {
            // Set under the mutex so that a thread cannot check the flag, miss the change and then
            // sleep through the notification. This wakes only threads waiting on the condition;
            // one blocked in recv() or send() needs its socket shut down.
            std::lock_guard lock(mutex);
            stopped = true;
        }
        changed.notify_all();
    }

    void join() {
        if (reader.joinable())
            reader.join();
        if (writer.joinable())
            writer.join();
    }

    bool finished() const { return readerDone && writerDone; }

    void read() {
        std::vector<char> buffer(64 * 1024);
        for (;;) {
            {
                std::unique_lock lock(mutex);
                // The limit is tested before receiving, so the queue can exceed it by up to one 64
                // KiB buffer. While the reader waits here the kernel's receive buffer fills, and
                // TCP slows the sender down.
                changed.wait(lock, [&] { return stopped || queued < capacity; });
                if (stopped)
                    break;
            }
            ssize_t got = ::recv(from, buffer.data(), buffer.size(), 0);
            while (got < 0 && errno == EINTR)
                got = ::recv(from, buffer.data(), buffer.size(), 0);
            {
                std::lock_guard lock(mutex);
                // Stamped after recv() returns, so latency counts from the data's arrival. End of
                // stream and errors both leave the chunk empty, and it is queued behind the data
                // already received.
                Chunk chunk{Clock::now() + latency, {}};
                if (got > 0) {
                    chunk.bytes.assign(buffer.begin(), buffer.begin() + got);
                    queued += static_cast<std::size_t>(got);
                }
                queue.push_back(std::move(chunk));
            }
            changed.notify_all();
            if (got <= 0)
                break;
        }
        readerDone = true;
    }

    void write() {
        for (;;) {
            Chunk chunk;
            {
                std::unique_lock lock(mutex);
                // Stopping wins over queued data, so whatever is still in the queue is then
                // dropped.
                changed.wait(lock, [&] { return stopped || !queue.empty(); });
                if (stopped)
                    break;
                chunk = std::move(queue.front());
                queue.pop_front();
            }
            // Reached only after the data queued before it has been sent. Just the sending side is
            // shut, so the opposite direction can go on after a half-close.
            if (chunk.bytes.empty()) {
                ::shutdown(to, SHUT_WR);
                break;
            }
            bool failed = false;
            for (std::size_t offset = 0; offset < chunk.bytes.size() && !failed;) {
                const std::size_t size = std::min(sliceBytes, chunk.bytes.size() - offset);
                // Booked one slice at a time, which lets other connections' slices come in between
                // instead of waiting for a whole 64 KiB chunk.
                const Clock::time_point ready = wire.book(chunk.due, size, bytesPerSecond);
                {
                    std::unique_lock lock(mutex);
                    // Returns true only when stopped, and false once the slice's time has come.
                    // The break leaves just the slice loop; the wait at the top of the outer loop
                    // then sees the flag and ends the thread.
                    if (changed.wait_until(lock, ready, [&] { return stopped; }))
                        break;
                }
                failed = !sendAll(to, chunk.bytes.data() + offset, size);
                offset += size;
            }
            if (failed) {
                // The far end is gone: so is the connection, both ways.
                ::shutdown(from, SHUT_RDWR);
                ::shutdown(to, SHUT_RDWR);
                break;
            }
            {
                std::lock_guard lock(mutex);
                // Room is given back only once the whole chunk is sent, so the limit also counts
                // the bytes the writer is holding.
                queued -= chunk.bytes.size();
            }
            changed.notify_all();
        }
        writerDone = true;
    }

    // Both descriptors belong to the Connection, which closes them after the threads have been
    // joined.
    const int from;
    const int to;
    Wire& wire;
    const double bytesPerSecond;
    const Clock::duration latency;
    // Follows from speed and latency: at 1,000,000 bytes per second and 50 ms, accepted() computes
    // 50,000 + 262,144 = 312,144 bytes.
    const std::size_t capacity;
    std::mutex mutex;
    // Shared by both threads: the writer waits on it for data, the reader for room, and both for
    // the stop.
    std::condition_variable changed;
    std::deque<Chunk> queue;
    std::size_t queued = 0;
    bool stopped = false;
    // The two flags are atomic because finished() reads them from another thread without taking
    // the mutex.
    std::atomic<bool> readerDone = false;
    std::atomic<bool> writerDone = false;
    std::thread reader;
    std::thread writer;
};

// Owns both sockets and both directions. The destructor uses up and down without a null check, so
// both must be set right after construction.
struct PacedLink::Connection {
    Connection(int client, int server) : client(client), server(server) {}
    ~Connection() {
        // The order matters: the flag ends waits on the condition, and the shutdowns end blocked
        // socket calls. Only then can the joins finish, and the descriptors are closed last so
        // that their numbers cannot be reused while a thread still holds them.
        for (Direction* direction : {up.get(), down.get()})
            direction->stop();
        ::shutdown(client, SHUT_RDWR);
        ::shutdown(server, SHUT_RDWR);
        for (Direction* direction : {up.get(), down.get()})
            direction->join();
        ::close(client);
        ::close(server);
    }
    bool finished() const { return up->finished() && down->finished(); }

    int client;
    int server;
    std::unique_ptr<Direction> up;
    std::unique_ptr<Direction> down;
};

// The latency applies to each direction, so 50 ms adds 100 ms to a round trip. The speed is given
// in bits: 8,000,000 becomes 1,000,000 bytes per second.
PacedLink::PacedLink(std::uint16_t targetPort, double bitsPerSecond, std::chrono::milliseconds latency)
    : targetPort_(targetPort), bytesPerSecond_(bitsPerSecond / 8), latency_(latency), up_(std::make_unique<Wire>()),
      down_(std::make_unique<Wire>()) {
    // Created last, because its callback uses the members initialised above.
    listener_ = std::make_unique<LoopbackListener>("paced link", [this](int client) { accepted(client); });
}

PacedLink::~PacedLink() {
    // Stopped before the list is cleared, since accepted() adds to that list. Clearing joins the
    // relay threads while mutex_ is held, which cannot deadlock because they never take it, and it
    // ends them before the wires they refer to are destroyed.
    listener_->stop();
    std::lock_guard lock(mutex_);
    connections_.clear();
}

std::uint16_t PacedLink::port() const { return listener_->port(); }

void PacedLink::accepted(int client) {
    const auto perDirectionLatency = std::chrono::duration_cast<Clock::duration>(latency_);
    // One round's worth in flight on the wire, plus what a router would buffer.
    const std::size_t capacity = static_cast<std::size_t>(bytesPerSecond_ * std::chrono::duration<double>(latency_).count()) +
                                 256 * 1024;
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in target = loopback(targetPort_);
    // If the target cannot be reached the client's socket is closed, so the client sees its
    // connection end rather than hang.
    if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        if (server >= 0)
            ::close(server);
        ::close(client);
        return;
    }
    noDelay(server);
    // From here the Connection closes both descriptors.
    auto connection = std::make_unique<Connection>(client, server);
    connection->up = std::make_unique<Direction>(client, server, *up_, bytesPerSecond_, perDirectionLatency, capacity);
    connection->down = std::make_unique<Direction>(server, client, *down_, bytesPerSecond_, perDirectionLatency, capacity);
    connection->up->start();
    connection->down->start();
    std::lock_guard lock(mutex_);
    // Finished connections are removed only when a new one arrives. Their relay loops have ended
    // by then, so the joins in the destructor do not wait for traffic.
    connections_.remove_if([](const std::unique_ptr<Connection>& old) { return old->finished(); });
    connections_.push_back(std::move(connection));
}

} // namespace kivo::test
