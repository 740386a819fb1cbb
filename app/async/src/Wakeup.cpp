#include "app/async/detail/Wakeup.h"

#include <QMetaObject>

namespace kivo::async::detail {

namespace {

void postResume(QObject* anchor, std::coroutine_handle<> handle) {
    QMetaObject::invokeMethod(anchor, [handle] { handle.resume(); }, Qt::QueuedConnection);
}

} // namespace

bool Wakeup::arm(std::coroutine_handle<> handle, QObject* anchor) {
    std::lock_guard lock(mutex_);
    if (reason_ != WakeReason::None)
        return false;
    handle_ = handle;
    anchor_ = anchor;
    return true;
}

bool Wakeup::wake(WakeReason reason) {
    std::lock_guard lock(mutex_);
    if (reason_ != WakeReason::None)
        return false;
    reason_ = reason;
    // The anchor outlives this post: it is only destroyed after the resumption it receives here.
    if (handle_)
        postResume(anchor_, std::exchange(handle_, {}));
    return true;
}

WakeReason Wakeup::reason() const {
    std::lock_guard lock(mutex_);
    return reason_;
}

} // namespace kivo::async::detail
