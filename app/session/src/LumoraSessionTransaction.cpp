/*
 * Holds an exclusive lock on a file for as long as the object lives; the constructor waits until
 * it gets the lock.
 */
#include "app/session/LumoraSessionTransaction.h"

#include "base/SafeFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace kivo::session {

SessionFileLock::SessionFileLock(const std::filesystem::path& location) {
    int fd = -1;
    do {
        // A symbolic link at the location is refused, and programs started with exec do not
        // inherit the descriptor.
        fd = ::open(location.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        throw base::FileError("credential_lock_failed", errno, location);
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR)
            continue;
        // Saved first because close() may change errno.
        const int error = errno;
        ::close(fd);
        throw base::FileError("credential_lock_failed", error, location);
    }
    fd_ = fd;
}

SessionFileLock::~SessionFileLock() {
    // Closing the only descriptor of this open file description releases the lock.
    if (fd_ >= 0)
        ::close(fd_);
}

} // namespace kivo::session
