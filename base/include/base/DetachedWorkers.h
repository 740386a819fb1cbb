#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace base {

class SerialQueue;

// A SerialQueue whose last reference drops on its own worker detaches that worker, which then finishes the
// queued work unobserved. Libraries such workers used (OpenSSL first) tear their state down when the
// process exits, so a process waits for them before it returns from main.
//
// Runs `last` on the queue's worker after the work already queued there, then drops `queue` on that worker,
// so the owner never waits for it. The worker counts as detached from this call until it has finished.
void retireQueue(std::shared_ptr<SerialQueue> queue, std::function<void()> last);

// Runs `work` on a thread of its own that counts as detached until `work` and everything it holds are gone:
// for blocking calls (a media player's stop) that must not hold up the caller yet must end before the
// process tears its libraries down.
void runDetached(std::function<void()> work);

// Waits until every detached worker has finished, at most `limit`; true when none is left running.
bool waitForDetachedWorkers(std::chrono::milliseconds limit);

} // namespace base
