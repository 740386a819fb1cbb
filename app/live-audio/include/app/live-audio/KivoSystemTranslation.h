#pragma once

#include <QObject> // first: moc parses the standard headers only after Qt's

// Live translation of the sound other applications play: a start checks admission, prepares capture,
// opens a session on the cloud, joins its voice channel as the publisher of one custom track, logs in to
// messaging and subscribes to the result channel, tells the server to start, pushes the captured audio
// and watches the server session every 10 s. Results become cues; a stop tears everything down and
// cancels the server session. Every start and every stop renews `generation`; asynchronous work of an
// older generation gives up silently. Realtime callbacks come on any thread and reach the model only
// through main-thread tasks that hold it weakly. Main thread only.

#include "app/async/Clock.h"
#include "app/async/TaskHandle.h"
#include "app/live-audio/LiveResults.h"
#include "app/live-audio/LiveSessionRecords.h"
#include "app/platform/RealtimeMessaging.h"
#include "app/platform/RealtimeVoice.h"
#include "app/shell/Services.h"
#include "base/Uuid.h"

#include <media/subtitles/SubtitleCue.h>

#include <QPointer>
#include <QString>

#include <nlohmann/json.hpp>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kivo::api {
class KivoAPI;
}
namespace kivo::platform {
class SystemAudioCapture;
}

namespace kivo::live_audio {

class LiveCueList;
class RealtimeRelay;

// The floating subtitle window as the model drives it; the view layer makes it.
class FloatingSubtitlePanel {
public:
    virtual ~FloatingSubtitlePanel() = default;
    // The cue the window shows (the presentation's `cue`); none shows "Listening…".
    virtual void setCue(std::optional<media::SubtitleCue> cue) = 0;
    // Run at most once by the window's own close sequence (close button, Escape).
    virtual void setOnClose(std::function<void()> onClose) = 0;
    virtual void keepOnScreen() = 0;
    // Raises and activates the window.
    virtual void present() = 0;
    // Closes the window without running onClose (the caller cleared it first).
    virtual void close() = 0;
};

class KivoSystemTranslation final : public shell::KivoSystemTranslation {
    Q_OBJECT

public:
    // What the model needs of the account model.
    struct Account {
        std::function<std::optional<QString>()> userID;
        // UserViewModel.checkBalance: whether work needing `ms` may start (false leaves the reason there).
        std::function<QCoro::Task<bool>(std::int64_t ms)> checkBalance;
        // UserViewModel.refreshBenefits(showError).
        std::function<QCoro::Task<void>(bool showError)> refreshBenefits;
    };

    using CaptureFactory =
        std::function<std::unique_ptr<platform::SystemAudioCapture>(std::function<std::exception_ptr()> unavailable)>;
    using PanelFactory = std::function<std::unique_ptr<FloatingSubtitlePanel>(std::optional<media::SubtitleCue> cue)>;

    struct Parts {
        Account account;
        // Null: the process's API client.
        std::shared_ptr<api::KivoAPI> api;
        // The user of the stored credentials (KivoKeychain.load); empty: read through `api`'s keychain.
        std::function<QCoro::Task<std::optional<QString>>()> storedUser;
        std::shared_ptr<platform::RealtimeVoice> voice;
        std::shared_ptr<platform::RealtimeMessaging> messaging;
        // Empty: capture through the default sound server.
        CaptureFactory makeCapture;
        // Null: the real clock.
        async::Clock* clock = nullptr;
        // Empty: the desktop languages' default target.
        std::function<QString()> defaultTarget;
        // Empty: the floating window cannot be opened.
        PanelFactory makePanel;
        // Empty: a free-standing save dialog.
        SaveChooser saveChooser;
    };

    explicit KivoSystemTranslation(Parts parts, QObject* parent = nullptr);
    ~KivoSystemTranslation() override;

    // --- published state
    bool active() const override { return active_; }
    bool connecting() const override { return connecting_; }
    bool stopping() const override { return stopping_; }
    LiveCueList& cues() const { return *cues_; }
    bool isFloatingPresented() const { return isFloatingPresented_; }
    const std::optional<QString>& error() const { return error_; }
    const QString& source() const { return source_; }
    const QString& target() const { return target_; }
    void setSource(QString code);
    void setTarget(QString code);

    // --- operations
    // Begins a start unless one runs, a run is active or stopping, or canBeginWork refuses.
    void start();
    // Never fails; runs to its end even when the awaiting task is cancelled.
    QCoro::Task<void> stop() override;
    // Stops, then clears cues and error and restores the default languages.
    QCoro::Task<void> reset() override;
    void toggleFloatingSubtitles();
    void closeFloatingSubtitles();

    // Applies one parsed result message (see LiveResults.h): updates cues or ends the run.
    void handleMessage(const nlohmann::json& message);
    // Asks where to save and writes the current cues there as bilingual SRT.
    void exportSubtitles();

    // --- the current attempt, for the callbacks and tests
    const base::Uuid& generation() const { return generation_; }
    const std::optional<MacLiveSession>& session() const { return session_; }
    int track() const { return track_; }
    bool joined() const { return joined_; }
    bool loggedIn() const { return loggedIn_; }
    bool subscribed() const { return subscribed_; }
    // The idempotency key of a start: its generation in upper-case canonical form.
    static QString idempotencyKey(const base::Uuid& generation);
    // The text a failure shows; none for a cancellation.
    static std::optional<QString> messageFor(const std::exception_ptr& error);

signals:
    // changed() (inherited) follows every change of active, connecting, stopping, error, source, target and
    // isFloatingPresented; the cue list signals its own rows.
    void errorChanged();
    void floatingPresentedChanged(bool presented);

private:
    friend class RealtimeRelay;

    QCoro::Task<void> connect(base::Uuid generation, base::CancellationToken token);
    QCoro::Task<void> connectSteps(base::Uuid generation, base::CancellationToken token);
    void ensureCurrent(const base::Uuid& generation, const base::CancellationToken& token) const;
    // The part of ensureCurrent that holds before an owner is set: this start is still the current one.
    void ensureGeneration(const base::Uuid& generation, const base::CancellationToken& token) const;
    QCoro::Task<void> waitUntil(base::Uuid generation, base::CancellationToken token, std::function<bool()> ready);
    static QCoro::Task<void> watchSession(QPointer<KivoSystemTranslation> model, base::Uuid generation,
                                          MacLiveSession session, base::CancellationToken token);
    QCoro::Task<void> stopBody();
    static QCoro::Task<void> cancelServerSession(QPointer<KivoSystemTranslation> model, std::shared_ptr<api::KivoAPI> api,
                                                 std::string sessionID, QString owner);
    QCoro::Task<MacLiveSession> createSession(base::Uuid generation);
    void installCaptureHandlers(base::Uuid generation);
    void stopInBackground();
    void endWithRequestFailure();

    // Delegate events, on the main thread.
    void onJoined(std::uint64_t engine, const std::string& channel);
    void onEngineError(std::uint64_t engine);
    void onConnectionChanged(std::uint64_t engine, int state);
    void onLinkState(std::uint64_t client, int state);
    void onMessage(std::uint64_t client, const std::string& channel, const std::string& text);

    void setActive(bool value);
    void setConnecting(bool value);
    void setStopping(bool value);
    void setError(std::optional<QString> value);
    void setFloatingPresented(bool value);
    void cuesReplaced();
    std::shared_ptr<api::KivoAPI> apiClient();
    async::Clock& clock() const;
    QString defaultTarget() const;

    Parts parts_;
    std::shared_ptr<RealtimeRelay> relay_;

    bool active_ = false;
    bool connecting_ = false;
    bool stopping_ = false;
    std::unique_ptr<LiveCueList> cues_;
    bool isFloatingPresented_ = false;
    std::unique_ptr<FloatingSubtitlePanel> floatingPanel_;
    std::optional<QString> error_;
    QString source_ = QStringLiteral("auto");
    QString target_;

    base::Uuid generation_;
    std::optional<MacLiveSession> session_;
    std::optional<QString> owner_;
    std::shared_ptr<platform::RealtimeVoiceEngine> engine_;
    std::shared_ptr<platform::RealtimeMessagingClient> rtm_;
    std::shared_ptr<platform::SystemAudioCapture> capture_;
    bool joined_ = false;
    bool loggedIn_ = false;
    bool subscribed_ = false;
    int track_ = -1;
    async::TaskHandle<void> watchdog_;
    async::TaskHandle<void> operation_;
    std::exception_ptr failure_;
};

} // namespace kivo::live_audio
