#pragma once

// A project's change feed: the last record sent (or absent once the project is gone for the current
// account), handed at once to every new subscriber and then every later send, synchronously and in order,
// on the sending thread (the main thread).

#include "app/library/LocalProject.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace kivo::library {

class ProjectChannel : public std::enable_shared_from_this<ProjectChannel> {
public:
    using Value = std::optional<LocalProject>;
    using Receiver = std::function<void(const Value&)>;

    // Ends the subscription when destroyed. Holds the channel alive while it lasts.
    class Subscription {
    public:
        Subscription() = default;
        Subscription(Subscription&& other) noexcept;
        Subscription& operator=(Subscription&& other) noexcept;
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;
        ~Subscription() { cancel(); }

        void cancel();
        bool isActive() const noexcept { return channel_ != nullptr; }

    private:
        friend class ProjectChannel;
        Subscription(std::shared_ptr<ProjectChannel> channel, std::uint64_t id)
            : channel_(std::move(channel)), id_(id) {}

        std::shared_ptr<ProjectChannel> channel_;
        std::uint64_t id_ = 0;
    };

    // Channels are shared: made only through create().
    static std::shared_ptr<ProjectChannel> create(Value initial);

    const Value& current() const noexcept { return current_; }

    // `receiver` gets the current value before this returns, then every send until the subscription ends.
    [[nodiscard]] Subscription subscribe(Receiver receiver);

    // Stores the value as the current one and hands it to every subscriber in subscription order.
    void send(Value value);

    std::size_t subscriberCount() const noexcept { return receivers_.size(); }

private:
    struct Token {};

public:
    ProjectChannel(Token, Value initial) : current_(std::move(initial)) {}

private:
    Value current_;
    std::map<std::uint64_t, std::shared_ptr<Receiver>> receivers_;
    std::uint64_t nextID_ = 1;
};

} // namespace kivo::library
