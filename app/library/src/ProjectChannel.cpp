/*
 * Keeps a current value and passes it to its receivers. subscribe() calls a new receiver at once
 * with the current value, and send() stores a new value before calling those registered. A
 * Subscription shares ownership of the channel, which is why create() makes it as a shared
 * pointer.
 */
#include "app/library/ProjectChannel.h"

#include <vector>

namespace kivo::library {

ProjectChannel::Subscription::Subscription(Subscription&& other) noexcept
    : channel_(std::move(other.channel_)), id_(other.id_) {
    other.channel_.reset();
}

ProjectChannel::Subscription& ProjectChannel::Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        cancel();
        channel_ = std::move(other.channel_);
        id_ = other.id_;
        other.channel_.reset();
    }
    return *this;
}

void ProjectChannel::Subscription::cancel() {
    // The pointer is moved out first, so a second call, or one caused by destroying the receiver,
    // finds nothing to do.
    if (auto channel = std::move(channel_)) {
        channel_.reset();
        channel->receivers_.erase(id_);
    }
}

std::shared_ptr<ProjectChannel> ProjectChannel::create(Value initial) {
    return std::make_shared<ProjectChannel>(Token{}, std::move(initial));
}

ProjectChannel::Subscription ProjectChannel::subscribe(Receiver receiver) {
    const std::uint64_t id = nextID_++;
    // Shared, so that a receiver that cancels itself during its call is kept alive by the copy in
    // send().
    auto shared = std::make_shared<Receiver>(std::move(receiver));
    receivers_.emplace(id, shared);
    Subscription subscription(shared_from_this(), id);
    (*shared)(current_);
    return subscription;
}

void ProjectChannel::send(Value value) {
    current_ = std::move(value);
    if (receivers_.empty())
        return;
    // A receiver may subscribe or cancel while being called: walk a copy and skip the ones that left.
    std::vector<std::pair<std::uint64_t, std::shared_ptr<Receiver>>> receivers(receivers_.begin(), receivers_.end());
    // A receiver may call send() itself and change current_; this walk goes on with the value it
    // began with.
    const Value delivered = current_;
    for (const auto& [id, receiver] : receivers) {
        if (receivers_.contains(id))
            (*receiver)(delivered);
    }
}

} // namespace kivo::library
