#pragma once

#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QString>

#include <fcntl.h>
#include <unistd.h>

#include <vector>

namespace kivo::test {

// Answers Inhibit like logind: the write end of a pipe per call, so the test sees the lock released
// when the read end reaches its end.
class FakeLogind final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")

public:
    struct Call {
        QString what, who, why, mode;
        int readEnd = -1;
    };
    std::vector<Call> calls;

    ~FakeLogind() override {
        for (const Call& call : calls)
            ::close(call.readEnd);
    }

public slots:
    QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who, const QString& why, const QString& mode) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
            return {};
        calls.push_back({what, who, why, mode, ends[0]});
        QDBusUnixFileDescriptor handed(ends[1]); // keeps a copy of its own
        ::close(ends[1]);
        return handed;
    }
};

} // namespace kivo::test
