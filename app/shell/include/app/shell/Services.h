#pragma once

#include <QObject> // first: moc parses the standard headers only after Qt's

// What the shell needs of the long-lived services it creates and wires. Services that later modules
// provide (updates, job controller, exports, live video, system audio, account) are small interfaces here;
// each has an inert stand-in (StandIns.h) until its module adapts to it. The library has an adapter over
// the project library module (LibraryServices.h).

#include "base/Uuid.h"

#include <QImage>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include "base/Cancellation.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kivo::shell {

// The self-update model as the views and the app model see it.
class AppUpdates : public QObject {
    Q_OBJECT

public:
    enum class Phase { idle, checking, available, downloading, extracting, ready, waiting, installing, upToDate, failed };

    struct Configuration {
        QString restartingMessage; // status line while an update installs
        QString busyMessage;       // failure text when a check or install is refused because the app is busy
        QString errorDomain;       // domain of that refusal
    };

    using QObject::QObject;

    // Hooks the application installs; the defaults say "not busy" and do nothing.
    std::function<bool()> busy = [] { return false; };
    std::function<void()> reveal = [] {};

    virtual void start(bool enabled) = 0;

    virtual Phase phase() const = 0;
    virtual bool installing() const = 0;
    virtual bool canCheck() const = 0;
    virtual bool automaticallyChecks() const = 0;
    virtual std::optional<double> progress() const = 0;
    virtual bool needsAttention() const = 0;
    virtual bool canCancel() const = 0;
    virtual bool canInstall() const = 0;
    virtual QString status() const = 0;
    virtual QString actionTitle() const = 0;
    bool isActive() const;

    virtual void checkForUpdates() = 0;
    virtual void install() = 0;
    virtual void cancel() = 0;
    virtual void setAutomaticChecks(bool enabled) = 0;

signals:
    // Any published value changed.
    void changed();
};

// The cloud subtitle job controller.
class SubtitleTasks : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    virtual bool isBusy() const = 0;
    // One pass over every active job; never fails.
    virtual QCoro::Task<void> refresh() = 0;
};

// The subtitle export service.
class SubtitleExports : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    virtual bool isExporting() const = 0;
    // Rebinds the exports to `owner`; never fails.
    virtual QCoro::Task<void> setOwner(std::optional<QString> owner) = 0;
};

// Live translation of the open video.
class LiveVideoTranslation : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    virtual bool active() const = 0;
    // Synchronous; harmless when nothing runs.
    virtual void stop() = 0;

signals:
    void activeChanged(bool active);
};

// Live translation of the system's audio.
class KivoSystemTranslation : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // Asked before a translation starts; the default lets it start.
    std::function<bool()> canBeginWork = [] { return true; };

    virtual bool active() const = 0;
    virtual bool connecting() const = 0;
    virtual bool stopping() const = 0;
    // Both never fail.
    virtual QCoro::Task<void> stop() = 0;
    virtual QCoro::Task<void> reset() = 0;

signals:
    void changed();
};

// The account model: who is signed in.
class UserViewModel : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // Asked at the start of the account model's own operations; the default lets them start.
    std::function<bool()> canBeginWork = [] { return true; };

    virtual std::optional<QString> userID() const = 0;
    bool isSignedIn() const { return userID().has_value(); }
    // False while the model does not know yet who is signed in (the stored account is still being read);
    // userChanged is emitted when it becomes known.
    virtual bool isResolved() const { return true; }
    virtual bool isLoading() const = 0;
    virtual std::optional<QString> error() const = 0;
    virtual void setError(std::optional<QString> text) = 0;
    // Refreshes the account's data; failures are swallowed.
    virtual QCoro::Task<void> refresh() = 0;

signals:
    void userChanged();
    void loadingChanged();
    void errorChanged();
};

// One row of the library list.
struct LibraryRow {
    base::Uuid id;
    QString name;
    std::int64_t durationMs = 0;
    bool hasPendingSubtitleTask = false;
    // The task's phase as its card shows it; it names the row's status line while the task is pending.
    std::string taskPhase;
    bool hasCompleteSubtitles = false;
    // The finished subtitles could not be fetched or saved; they wait for the user's retry.
    bool subtitlesFailed = false;
    QString videoPath;

    friend bool operator==(const LibraryRow&, const LibraryRow&) = default;
};

// The observable list of the current owner's videos, newest first, with their thumbnails.
class LibraryCatalog : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    virtual const std::vector<LibraryRow>& rows() const = 0;
    // The video's thumbnail, none when the file gives no picture; Cancelled when `token` is cancelled.
    virtual QCoro::Task<std::optional<QImage>> thumbnail(QString videoPath, base::CancellationToken token) = 0;

signals:
    void rowsChanged();
};

// The project library as the shell uses it.
class ProjectLibrary : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    virtual LibraryCatalog& catalog() = 0;
    // Switches to `owner` (none: empty); never fails.
    virtual QCoro::Task<void> load(std::optional<QString> owner) = 0;
    // Imports the file as a new project of the current owner; throws base::Error with a user message.
    virtual QCoro::Task<base::Uuid> importVideo(QString path) = 0;
    // Re-reads a project from its editor store; throws base::Error with a user message.
    virtual QCoro::Task<void> refreshFromEditor(base::Uuid id) = 0;
    // Deletes the project if it is still loaded (false when it is not); throws base::Error.
    virtual QCoro::Task<bool> deleteProject(base::Uuid id) = 0;
    // Some loaded project of the current owner is in the phase "uploading".
    virtual bool hasUploadingProject() const = 0;
    // The window is closing and the event loop stops next: lets the writes queued so far (and what they
    // queue) end, then refuses new ones at once. A cancelled `token` ends the wait early. A library that
    // writes nothing has nothing to end.
    virtual QCoro::Task<void> close(base::CancellationToken) { co_return; }

    virtual std::optional<QString> error() const = 0;
    virtual void setError(std::optional<QString> text) = 0;

signals:
    // Every assignment of the error text, also of an equal one.
    void errorAssigned(std::optional<QString> text);
};

// Makes the services of the app model, in the order the model asks for them.
class ServiceFactory {
public:
    virtual ~ServiceFactory() = default;
    virtual std::unique_ptr<AppUpdates> makeUpdates(const AppUpdates::Configuration& configuration) = 0;
    virtual std::unique_ptr<KivoSystemTranslation> makeSystem() = 0;
    virtual std::unique_ptr<ProjectLibrary> makeLibrary() = 0;
    virtual std::unique_ptr<SubtitleTasks> makeTasks(ProjectLibrary& library) = 0;
    virtual std::unique_ptr<SubtitleExports> makeExports(ProjectLibrary& library) = 0;
    virtual std::unique_ptr<LiveVideoTranslation> makeLive(ProjectLibrary& library) = 0;
};

} // namespace kivo::shell
