#pragma once

#include <QObject> // first: moc parses the standard headers only after Qt's

// The model behind one open project page: owns the page's player, mirrors the project's record, holds the
// edit session, knows the video's audio tracks and display aspect, and carries every operation the page
// starts. Main thread only. Every asynchronous operation notes the lifecycle token and the library's
// context before its first wait and ends quietly (base::Cancelled, never shown) when either moved on, so a
// page closed, reopened or switched to another account never changes the wrong project.

#include "app/async/Clock.h"
#include "app/async/TaskHandle.h"
#include "app/shell/KivoModel.h"
#include "app/library/LocalProject.h"
#include "app/library/MediaLibrary.h"
#include "app/library/ProjectChannel.h"
#include "app/workspace/ProjectPlayer.h"
#include "app/workspace/SavePanel.h"
#include "base/Cancellation.h"
#include "base/Uuid.h"
#include "media/input/MediaAudioTrack.h"
#include "media/input/MediaInfo.h"

#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kivo::editor {
class SubtitleEditSession;
}
namespace kivo::live {
class LiveVideoTranslation;
}
namespace kivo::jobs {
class SubtitleTasks;
}
namespace kivo::account {
class UserViewModel;
}

namespace kivo::workspace {

// What a controller works with. Everything but `model` and `library` has a working default (see
// ProjectController's constructor); tests replace the parts they script.
struct ProjectServices {
    using Session = std::shared_ptr<editor::SubtitleEditSession>;
    // The player's position in seconds, 0 once the controller is gone.
    using PositionClock = std::function<double()>;

    shell::KivoModel* model = nullptr;
    library::MediaLibrary* library = nullptr;
    // Default: the local media player over libVLC.
    std::function<std::unique_ptr<ProjectPlayer>()> makePlayer;
    // Probes the video file. Default: media::AudioExtractor::getMediaInfo (16 kHz mono), off the main thread.
    std::function<QCoro::Task<media::MediaInfo>(std::filesystem::path, base::CancellationToken)> probe;
    // Creates the project's edit session. Default: SubtitleEditSession::open over the library.
    std::function<QCoro::Task<Session>(library::LocalProject)> makeSession;
    // Live video translation of the project. Defaults: inert (never active).
    std::function<bool()> liveActive;
    std::function<void(base::Uuid, PositionClock)> startLive;
    std::function<void()> stopLive;
    // Starts the project's cloud subtitle job. Default: nothing.
    std::function<void(base::Uuid)> startSubtitles;
    // Whether the account's balance admits work of that many milliseconds. Default: refuses.
    std::function<QCoro::Task<bool>(std::int64_t)> checkBalance;
    // Default: a modeless file dialog.
    SavePanel savePanel;
    // Default: a message box offering to show the saved file.
    SavedNotice savedNotice;
    // The seek debounce runs on it.
    async::Clock* clock = nullptr;
};

// The application's services for a controller of `model`'s window: the library, live video translation,
// the job controller (read when a job starts: it is made after the first paint, null before) and the
// account's balance check. All must outlive the controllers made with them.
ProjectServices applicationProjectServices(shell::KivoModel& model, library::MediaLibrary& library,
                                           live::LiveVideoTranslation& live,
                                           std::function<jobs::SubtitleTasks*()> tasks,
                                           account::UserViewModel& account, QWidget* dialogParent = nullptr);

class ProjectController : public QObject {
    Q_OBJECT

public:
    // What to resume after a burst of seeks.
    struct SeekIntent {
        bool playing = false;
        bool translating = false;
        friend bool operator==(const SeekIntent&, const SeekIntent&) = default;
    };

    static constexpr double defaultAspect = 16.0 / 9.0;
    static constexpr double defaultPointsPerSecond = 12.0;
    // Position reports save the viewport once they moved this far from the last saved position.
    static constexpr double positionSaveDistance = 5.0;
    // Delay of each seek request before the player seeks; a newer request cancels the waiting one.
    static constexpr std::chrono::milliseconds seekDelay{120};

    // Creates the player and claims the app model: its projectControllerID, its editorBusy test and its
    // playing flag (reported only while this controller owns projectControllerID).
    ProjectController(ProjectServices services, base::Uuid id, QObject* parent = nullptr);
    ~ProjectController() override;

    shell::KivoModel& model() const { return *services_.model; }
    library::MediaLibrary& library() const { return *services_.library; }
    const base::Uuid& id() const { return id_; }
    ProjectPlayer& player() const { return *player_; }
    const std::optional<library::LocalProject>& project() const { return project_; }
    const std::shared_ptr<editor::SubtitleEditSession>& editor() const { return editor_; }
    bool ready() const { return ready_; }
    bool configuring() const { return configuring_; }
    const base::Uuid& controllerID() const { return controllerID_; }
    const base::Uuid& lifecycle() const { return lifecycle_; }
    bool closed() const { return closed_; }
    const std::optional<QString>& error() const { return error_; }
    void setError(std::optional<QString> text);
    const std::vector<media::MediaAudioTrack>& tracks() const { return tracks_; }
    double aspect() const { return aspect_; }
    bool isSeeking() const { return seeking_.isValid(); }
    const std::optional<SeekIntent>& seekIntent() const { return seekIntent_; }
    const base::Uuid& seekGeneration() const { return seekGeneration_; }
    bool isSaving() const { return saving_.isValid(); }
    double lastSavedPosition() const { return lastSavedPosition_; }

    // Throws base::Cancelled when `token` is cancelled, the controller closed, its lifecycle token is not
    // `lifecycle` or the library's context is not `contextID`.
    void ensureCurrent(const base::Uuid& lifecycle, const base::Uuid& contextID,
                       const base::CancellationToken& token = {}) const;

    // Loads the record, probes the video, prepares the player, creates the edit session and installs the
    // player's hooks. Never throws: failures other than cancellations end in error().
    QCoro::Task<void> open(base::CancellationToken token = {});
    // Stops everything the page started and hands the app model back while this controller still owns it.
    void close();

    // Pauses playback and live translation at once, seeks after a short debounce and then resumes what
    // ran when the burst of requests began.
    void seek(double to);
    // Saves the playhead (none: the player's position), the zoom (none: the stored one, else 12) and the
    // selection into the record, without waiting for the write.
    void saveViewport(std::optional<double> position, std::optional<double> pointsPerSecond);
    void togglePlayback();
    // The player's position in seconds; 0 once the controller is gone.
    ProjectServices::PositionClock positionClock() const;

    // Changes languages and audio track ("original" as the target: transcription only); the caller reads
    // error() afterwards.
    QCoro::Task<void> applySettings(std::string source, std::string target, std::optional<int> audioStreamIndex);
    // Brings an archived subtitle version (one of the record's subtitleArchives) back into the editor.
    QCoro::Task<void> restoreVersion(std::string name);
    QCoro::Task<void> createSubtitles();
    QCoro::Task<void> startLiveTranslation();
    // Opens the save dialog for the project's current export when it is completed; the copy of that export
    // starts when the user confirms, while its file is still there.
    void saveExport();

    // --- Rules of open(), public for tests ---

    // Width over height of the picture on screen, at least 0.1; none without a video stream.
    static std::optional<double> displayAspect(const media::MediaInfo& info);
    // Where playback starts: the valid saved viewport's playhead, else playbackPositionMs, else 0.
    static std::int64_t startPositionMs(const library::LocalProject& record);
    // The record's audio track when it exists, else the first decodable one.
    static std::optional<media::MediaAudioTrack> chooseTrack(const library::LocalProject& record,
                                                             const std::vector<media::MediaAudioTrack>& tracks);
    // The save dialog's suggestion: "<name> (subtitled).<extension>", the record's name with "/" and NUL
    // replaced and the export's extension.
    static QString suggestedSaveName(const std::string& projectName, const std::filesystem::path& exportFile);
    // The mode a saved export gets: that of the regular file it replaces, else what the umask leaves of 0666.
    static unsigned savedFileMode(const std::filesystem::path& destination);
    // The error shown when the export being saved no longer has its file.
    static QString missingExportMessage();

signals:
    void projectChanged();
    void editorChanged();
    void readyChanged(bool ready);
    void configuringChanged(bool configuring);
    void errorChanged();
    void tracksChanged();
    void aspectChanged(double aspect);
    void seekingChanged(bool seeking);
    void savingChanged(bool saving);

private:
    class ConfiguringScope;

    void setProject(std::optional<library::LocalProject> record);
    void setEditor(std::shared_ptr<editor::SubtitleEditSession> session);
    void setReady(bool value);
    void setConfiguring(bool value);
    void setTracks(std::vector<media::MediaAudioTrack> tracks);
    void setAspect(double value);
    void positionReported(double position);
    void failWith(const std::exception_ptr& error);
    bool canBeginWork() const;
    bool liveActive() const;
    void stopLive();
    void startLive();

    QCoro::Task<void> openSteps(base::CancellationToken token);
    QCoro::Task<void> applySteps(std::string source, std::string target, std::optional<int> audioStreamIndex);
    QCoro::Task<void> switchTrack(int audioStreamIndex, base::Uuid lifecycle, base::Uuid contextID);
    static QCoro::Task<void> seekTask(QPointer<ProjectController> self, double to,
                                      std::shared_ptr<async::TaskHandle<void>> previous, base::Uuid generation,
                                      base::Uuid contextID, base::CancellationToken token);
    void confirmSave(std::optional<std::filesystem::path> destination, std::filesystem::path source,
                     std::optional<std::string> owner, base::Uuid contextID);
    static QCoro::Task<void> saveTask(QPointer<ProjectController> self, QPointer<shell::KivoModel> model,
                                      QPointer<library::MediaLibrary> library, std::filesystem::path source,
                                      std::filesystem::path destination, std::optional<std::string> owner,
                                      base::Uuid contextID, base::CancellationToken token);

    ProjectServices services_;
    base::Uuid id_;
    std::unique_ptr<ProjectPlayer> player_;
    std::optional<library::LocalProject> project_;
    std::shared_ptr<editor::SubtitleEditSession> editor_;
    bool ready_ = false;
    bool configuring_ = false;
    base::Uuid controllerID_ = base::Uuid::random();
    base::Uuid lifecycle_ = base::Uuid::random();
    bool closed_ = false;
    std::optional<QString> error_;
    std::vector<media::MediaAudioTrack> tracks_;
    double aspect_ = defaultAspect;
    std::shared_ptr<library::ProjectChannel> channel_;
    library::ProjectChannel::Subscription observation_;
    async::TaskHandle<void> seeking_;
    std::optional<SeekIntent> seekIntent_;
    base::Uuid seekGeneration_ = base::Uuid::random();
    async::TaskHandle<void> saving_;
    QMetaObject::Connection playbackObservation_;
    double lastSavedPosition_ = 0;
};

} // namespace kivo::workspace
