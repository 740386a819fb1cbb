#pragma once

#include <QObject> // first: moc parses the standard headers only after Qt's

// Live translation of the open project's video: finds or creates the project's live session, brings the
// project up to date from it, runs one stream attempt from the player's position and writes the captions
// into the project. One session task per start; every start and every stop renews the generation, and
// work of an older generation gives up without touching anything. Main thread only.

#include "app/async/Guards.h"
#include "app/async/TaskHandle.h"
#include "app/live-video/VideoStreamProtocol.h"
#include "app/live-video/VideoTranslationStream.h"

#include <app/api/LiveSession.h>
#include <app/library/LocalProject.h>

#include "base/Uuid.h"

#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kivo::api {
class KivoAPI;
}
namespace kivo::library {
class MediaLibrary;
}

namespace kivo::live {

class LiveVideoTranslation : public QObject {
    Q_OBJECT

public:
    // Reads one live session: (session id, the owner the answer must belong to).
    using SessionLoader = std::function<QCoro::Task<api::LiveSession>(std::string, std::optional<std::string>)>;
    // Reloads the account's remaining translation time without showing a failure.
    using BenefitsRefresh = std::function<QCoro::Task<void>()>;
    // The player's position in seconds (0 when there is no player).
    using PlayerClock = std::function<double()>;

    struct Parts {
        library::MediaLibrary* library = nullptr;
        // Null: the process's client, made when first needed.
        std::shared_ptr<api::KivoAPI> api;
        // Empty: GET "kivo/video-translation-sessions/<id>" through `api`.
        SessionLoader loadSession;
        BenefitsRefresh refreshBenefits;
        VideoTranslationStream::Parts stream;
    };

    explicit LiveVideoTranslation(Parts parts, QObject* parent = nullptr);
    ~LiveVideoTranslation() override;

    static SessionLoader defaultLoader(std::shared_ptr<api::KivoAPI> api);

    bool active() const noexcept { return active_; }
    // The last failure's user message; cleared by start(), kept by stop().
    const std::optional<QString>& error() const noexcept { return error_; }
    // The project of the last start: error() is about it and no other project.
    const base::Uuid& startedProject() const noexcept { return startedProject_; }
    // How much of the server's acknowledgement limit the current stream has waited (0 to 1); none when
    // it is not waiting.
    std::optional<double> acknowledgementWait() const;

    // Ends any earlier start and begins translating the project from the player's position. Callers decide
    // beforehand whether work may begin.
    void start(base::Uuid project, PlayerClock clock);
    // Ends the current start at once; harmless when nothing runs.
    void stop();

    // --- Captions into the project (used by the session task; public for tests) ---

    // Merges a session into the project unless it is stale (another media id, an older checkpoint).
    QCoro::Task<void> applySession(api::LiveSession session, base::Uuid project, base::Uuid mediaID);
    // Reloads the project's session and merges it, unless the controller, library or account moved on.
    QCoro::Task<void> refreshSession(base::Uuid project);

    // What one attempt's event handler captured when the attempt started.
    struct EventContext {
        async::Generation::Ticket generation;
        base::Uuid context;
        library::LocalProject snapshot;
        base::Uuid project;
    };
    static QCoro::Task<void> handleEvent(QPointer<LiveVideoTranslation> controller, EventContext captured,
                                         VideoStreamEvent event);

    // Cues with session segments merged in by id; `durationMs` bounds what is kept.
    static std::vector<media::SubtitleCue> mergeSegments(std::vector<media::SubtitleCue> cues,
                                                         const std::vector<media::SubtitleCue>& segments,
                                                         std::int64_t durationMs);
    // Cues with caption updates merged in by id; `durationMs` bounds what is kept.
    static std::vector<media::SubtitleCue> mergeUpdates(std::vector<media::SubtitleCue> cues,
                                                        const std::vector<VideoCaptionUpdate>& updates,
                                                        std::int64_t durationMs);
    // Where an attempt starts: the player's position in ms, kept inside the video; the beginning when the
    // player stands at the end.
    static std::int64_t startPosition(double seconds, std::int64_t durationMs);
    // The text shown for a failure.
    static QString messageFor(const std::exception_ptr& error);

    library::MediaLibrary& library() const noexcept { return *parts_.library; }
    // A ticket of the current start, for event handlers built outside a session task (tests).
    async::Generation::Ticket currentGeneration() const { return generation_.capture(); }

signals:
    void activeChanged(bool active);
    void errorChanged();
    void acknowledgementWaitChanged();

private:
    QCoro::Task<void> session(base::Uuid project, async::Generation::Ticket generation, base::Uuid context,
                              PlayerClock clock, base::CancellationToken token);
    QCoro::Task<api::LiveSession> createSession(library::LocalProject snapshot, base::CancellationToken token);
    void setActive(bool value);
    void setError(std::optional<QString> value);

    Parts parts_;
    bool active_ = false;
    std::optional<QString> error_;
    base::Uuid startedProject_;
    std::unique_ptr<VideoTranslationStream> stream_;
    async::TaskHandle<void> operation_;
    async::Generation generation_;
};

} // namespace kivo::live
