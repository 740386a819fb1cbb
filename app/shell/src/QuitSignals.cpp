/*
 * Turns SIGTERM and SIGINT into the Qt signal received, which carries the signal's number. A
 * signal handler may do very little, so it only writes one byte to a socket pair, and a notifier
 * on the event loop reads it and emits. The socket ends and the previous handlers are shared by
 * the whole process, so one object listens at a time.
 */
#include "app/shell/QuitSignals.h"

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kivo::shell {

namespace {

// The writing end, read by the handler; -1 while nobody listens.
std::atomic<int> writeEnd{-1};
int readEnd = -1;
struct sigaction previousTerm {};
struct sigaction previousInt {};

extern "C" void onQuitSignal(int signal) {
    // The write may change errno under the code that was interrupted.
    const int saved = errno;
    const int fd = writeEnd.load();
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(signal);
        (void)!::write(fd, &byte, 1);
    }
    errno = saved;
}

} // namespace

QuitSignals::QuitSignals(QObject* parent) : QObject(parent) {
    // A second object gets no notifier, so its destructor leaves the first one's handlers alone.
    if (writeEnd.load() >= 0)
        return;
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0)
        return;
    readEnd = ends[0];
    // Stored before the handlers are installed, so the first signal already has somewhere to go.
    writeEnd.store(ends[1]);
    struct sigaction action {};
    action.sa_handler = onQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, &previousTerm);
    ::sigaction(SIGINT, &action, &previousInt);
    notifier_ = new QSocketNotifier(readEnd, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &QuitSignals::drain);
}

QuitSignals::~QuitSignals() {
    if (!notifier_)
        return;
    ::sigaction(SIGTERM, &previousTerm, nullptr);
    ::sigaction(SIGINT, &previousInt, nullptr);
    delete notifier_;
    const int fd = writeEnd.exchange(-1);
    ::close(fd);
    ::close(readEnd);
    readEnd = -1;
}

void QuitSignals::drain() {
    unsigned char byte = 0;
    for (;;) {
        const ssize_t got = ::read(readEnd, &byte, 1);
        if (got == 1) {
            emit received(byte);
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        return;
    }
}

} // namespace kivo::shell
