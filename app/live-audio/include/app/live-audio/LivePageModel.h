#pragma once

#include <QObject> // first: moc parses the standard headers only after Qt's

#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

namespace kivo::live_audio {

class LiveCueList;

// What the live page reads and drives of the live translation model.
class LivePageModel : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    virtual bool active() const = 0;
    virtual bool connecting() const = 0;
    virtual bool stopping() const = 0;
    virtual bool isFloatingPresented() const = 0;
    virtual std::optional<QString> error() const = 0;
    virtual LiveCueList& cues() const = 0;
    virtual QString source() const = 0;
    virtual QString target() const = 0;
    virtual void setSource(const QString& code) = 0;
    virtual void setTarget(const QString& code) = 0;

    virtual void start() = 0;
    virtual QCoro::Task<void> stop() = 0;
    virtual void toggleFloatingSubtitles() = 0;
    virtual void exportSubtitles() = 0;

signals:
    // Any flag, the error, the languages or the floating window's state changed; cues signal their own rows.
    void changed();
};

} // namespace kivo::live_audio
