#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

namespace kivo::test {

class LoopbackListener;

// A stand-in for a real network link in front of a loopback server: a TCP relay on 127.0.0.1 (an ephemeral
// port) to 127.0.0.1:`targetPort` that carries each direction at `bitsPerSecond`, shared by all its
// connections as one uplink is, and hands every byte over `latency` after it entered. What the far side has not taken yet queues up to one round's worth of bytes
// plus a router's buffer; beyond that the sender is held back, as a full uplink holds it. Each connection is
// relayed by threads of its own; the link stops (and cuts what it still carries) as it is destroyed.
class PacedLink {
public:
    PacedLink(std::uint16_t targetPort, double bitsPerSecond, std::chrono::milliseconds latency);
    ~PacedLink();
    PacedLink(const PacedLink&) = delete;
    PacedLink& operator=(const PacedLink&) = delete;

    std::uint16_t port() const;

    struct Wire;
    struct Direction;
    struct Connection;

private:
    void accepted(int client);

    std::uint16_t targetPort_;
    double bytesPerSecond_;
    std::chrono::milliseconds latency_;
    std::unique_ptr<Wire> up_;
    std::unique_ptr<Wire> down_;
    std::mutex mutex_;
    std::list<std::unique_ptr<Connection>> connections_;
    std::unique_ptr<LoopbackListener> listener_; // last: its thread reaches all of the above
};

} // namespace kivo::test
