#pragma once

#include <QObject> // first: moc parses the standard headers only after Qt's

// The page of one open project: toolbar (back, title, settings, versions, Export), the translation
// settings card, the error line, the workspace (player, controls, job entry and progress, editor tools and
// sidebar), the export failure line and the export row. The page owns the project's controller and keeps
// only the user's pending choices; each control maps to one controller or service operation.

#include "app/async/TaskHandle.h"
#include "app/async/ViewState.h"
#include "app/editor/views/PlaybackPosition.h"
#include "app/workspace/ProjectController.h"
#include "app/workspace/ProjectPlayer.h"

#include "base/Uuid.h"

#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QComboBox;
class QFrame;
class QLabel;
class QMenu;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QSplitter;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace kivo::exports {
class SubtitleExports;
}
namespace kivo::live {
class LiveVideoTranslation;
}
namespace kivo::jobs {
class SubtitleTasks;
class SubtitleTaskProgressView;
class VideoLanguageField;
}
namespace kivo::editor {
class EditorSidebar;
class EditorTools;
}
namespace kivo::shell {
class KivoActionButton;
}

namespace kivo::workspace {

class PlayerControls;
class PlayerSurface;

// What the page works with besides its controller's services.
struct ProjectPageServices {
    // The controller's services (the app model and the library among them).
    ProjectServices controller;
    // Starts, cancels and retries exports and publishes their progress and failure texts.
    exports::SubtitleExports* exports = nullptr;
    // Live video translation: its failure text for the error line (none: no live errors shown).
    live::LiveVideoTranslation* live = nullptr;
    // Cancels and retries the project's subtitle job (null while the job controller is not made yet).
    std::function<jobs::SubtitleTasks*()> tasks;
    // The target language a new page starts with. Empty: the user's preferred languages decide.
    QString defaultTarget;
};

class KivoProjectView : public QWidget {
    Q_OBJECT

public:
    KivoProjectView(ProjectPageServices services, base::Uuid id, QWidget* parent = nullptr);
    // Closes the controller (once) and cancels the opening task.
    ~KivoProjectView() override;

    ProjectController& controller() const { return *controller_; }

    // The page's pending choices.
    const std::string& source() const { return source_; }
    const std::string& target() const { return target_; }
    const std::optional<int>& audio() const { return audio_; }
    bool showSettings() const { return showSettings_; }
    const std::optional<std::string>& restoringVersion() const { return restoringVersion_; }
    // The opening task: opens the controller, then copies the record into the pending choices.
    const async::TaskHandle<void>& opening() const { return opening_; }
    // The restore confirmation while it shows.
    QMessageBox* restoreConfirmation() const { return confirmation_; }

    // Starts an export of `kind` after the checks of the export flow (what the Export menu's items do).
    void exportAs(library::SubtitleExportKind kind);

private:
    QWidget* makeToolbar();
    QWidget* makeSettingsCard();
    QWidget* makeWorkspace();
    QWidget* makeExportRow();

    void refresh();
    void refreshTitle();
    void refreshVersions();
    void refreshSettings();
    void refreshErrorLine();
    void refreshEnabling();
    void refreshJob();
    void refreshEditor();
    void refreshExportRow();
    void setShowSettings(bool show);
    void pickVersion(const std::string& entry);
    void confirmationClosed(bool restore);

    static QCoro::Task<void> openFlow(QPointer<KivoProjectView> page, base::CancellationToken token);
    static QCoro::Task<void> applyFlow(QPointer<KivoProjectView> page, std::string source, std::string target,
                                       std::optional<int> audio);
    // Applies the chosen languages and audio track, then (unless that failed) runs `next`: creating
    // subtitles or starting live translation.
    static QCoro::Task<void> applyThen(QPointer<KivoProjectView> page, std::string source, std::string target,
                                       std::optional<int> audio, QCoro::Task<void> (ProjectController::*next)());
    static QCoro::Task<void> exportFlow(QPointer<KivoProjectView> page, library::SubtitleExportKind kind,
                                        std::uint64_t choice);
    // An export is on its way for this project: chosen and flushing, or a task of the export service.
    bool exportBusy() const;
    // Ends the flow of the export choice `choice` before it reached the export service.
    void endExportChoice(std::uint64_t choice);
    static QCoro::Task<void> restoreFlow(QPointer<ProjectController> controller, std::string entry);

    ProjectPageServices services_;
    base::Uuid id_;
    std::unique_ptr<ProjectController> controller_;
    std::unique_ptr<editor::PlayerPlaybackPosition<ProjectPlayer>> position_;

    std::string source_ = "auto";
    std::string target_;
    std::optional<int> audio_;
    // The user chose a language or audio track while the project was still opening: the opened record's
    // values do not replace that choice.
    bool settingsChosen_ = false;
    bool showSettings_ = true;
    std::optional<std::string> restoringVersion_;

    async::TaskHandle<void> opening_;
    bool closed_ = false;

    // Toolbar.
    QLabel* title_ = nullptr;
    QToolButton* settingsButton_ = nullptr;
    QToolButton* versionsButton_ = nullptr;
    QMenu* versionsMenu_ = nullptr;
    std::optional<std::vector<std::string>> shownArchives_;
    QToolButton* exportButton_ = nullptr;
    // Settings card.
    QFrame* card_ = nullptr;
    jobs::VideoLanguageField* sourcePicker_ = nullptr;
    jobs::VideoLanguageField* targetPicker_ = nullptr;
    QComboBox* audioPicker_ = nullptr;
    QPushButton* apply_ = nullptr;
    // Error line and workspace.
    QLabel* error_ = nullptr;
    QLabel* liveWait_ = nullptr;
    QSplitter* split_ = nullptr;
    QVBoxLayout* column_ = nullptr;
    // The split's right pane: the job card above the editor's sidebar, so that the card never takes its
    // height from the video.
    QWidget* sideColumn_ = nullptr;
    PlayerSurface* surface_ = nullptr;
    PlayerControls* controls_ = nullptr;
    shell::KivoActionButton* create_ = nullptr;
    QWidget* jobSlot_ = nullptr;
    jobs::SubtitleTaskProgressView* job_ = nullptr;
    std::shared_ptr<async::ViewState<double>> jobProgress_;
    editor::EditorTools* tools_ = nullptr;
    editor::EditorSidebar* sidebar_ = nullptr;
    std::shared_ptr<editor::SubtitleEditSession> shownEditor_;
    // Export failure line and row.
    QLabel* exportFailure_ = nullptr;
    QFrame* exportRow_ = nullptr;
    QStackedWidget* exportPages_ = nullptr;
    QProgressBar* exportProgress_ = nullptr;
    QLabel* exportFailedText_ = nullptr;
    std::unique_ptr<async::StateReader<std::optional<std::string>>> failureReader_;
    std::unique_ptr<async::StateReader<double>> progressReader_;
    std::unique_ptr<async::StateReader<bool>> exportingReader_;
    // The user chose an export whose flow has not reached the export service yet: the row shows it at once.
    bool startingExport_ = false;
    // Renewed by each export choice and by Cancel; a flow of an older choice starts nothing.
    std::uint64_t exportChoice_ = 0;
    // A live translation error already there when the page opened: it was about an earlier visit.
    bool earlierLiveError_ = false;
    // Restore confirmation.
    QMessageBox* confirmation_ = nullptr;
};

} // namespace kivo::workspace
