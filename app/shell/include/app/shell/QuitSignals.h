#pragma once

#include <QObject> // first: moc parses the standard headers only after Qt's

#include <QObject>

class QSocketNotifier;

namespace kivo::shell {

// SIGTERM (a session ending) and SIGINT reach the window's thread as `received`, so that they quit the way
// File > Quit does instead of ending the process where it stands. The handler only writes a byte to a pipe
// that the event loop watches. One at a time per process; the previous handlers come back when it goes.
class QuitSignals : public QObject {
    Q_OBJECT

public:
    explicit QuitSignals(QObject* parent = nullptr);
    ~QuitSignals() override;

    // False when the signals could not be taken (they then end the process as before).
    bool isActive() const { return notifier_ != nullptr; }

signals:
    void received(int signal);

private:
    void drain();

    QSocketNotifier* notifier_ = nullptr;
};

} // namespace kivo::shell
