#pragma once

#include <cstdint>
#include <functional>
#include <thread>

namespace kivo::test {

// A TCP listener on 127.0.0.1 (an ephemeral port) whose thread hands each accepted connection, with Nagle
// off, to `accepted`, which then owns the socket. stop() (and destruction) wakes that thread and waits for it,
// so an owner stops it before it tears down what `accepted` reaches.
class LoopbackListener {
public:
    using Accepted = std::function<void(int socket)>;
    // `who` names the owner in the error thrown when nothing can listen.
    LoopbackListener(const char* who, Accepted accepted);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    std::uint16_t port() const { return port_; }
    void stop();

private:
    void run();

    Accepted accepted_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::thread thread_;
};

} // namespace kivo::test
