#pragma once

#include <filesystem>
#include <type_traits>
#include <utility>

namespace kivo::session {

// Holds an exclusive flock(2) on one lock file while it lives. Each instance opens the file anew, so two
// threads of one process exclude each other just as two processes do. Blocks without a time-out; not
// re-entrant (a second instance on the same file in the same thread waits forever).
class SessionFileLock {
public:
    // Creates the file when missing (0600), never following a final symbolic link. Throws base::FileError
    // ("credential_lock_failed") when the file cannot be opened or locked.
    explicit SessionFileLock(const std::filesystem::path& location);
    ~SessionFileLock();
    SessionFileLock(const SessionFileLock&) = delete;
    SessionFileLock& operator=(const SessionFileLock&) = delete;

private:
    int fd_ = -1;
};

// Runs read-compare-write sequences of the stored credential exclusively across threads and processes.
struct LumoraSessionTransaction {
    // Runs `body` while holding the lock on `location` and gives its result or rethrows its error. When the
    // lock cannot be taken the body does not run and the lock's base::FileError is thrown.
    template <typename Body>
    static std::invoke_result_t<Body&> perform(const std::filesystem::path& location, Body&& body) {
        SessionFileLock lock(location);
        return body();
    }
};

} // namespace kivo::session
