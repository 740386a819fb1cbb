#pragma once

#include <QObject> // first: moc parses the standard headers only after Qt's

#include "app/async/Clock.h"
#include "app/shell/Services.h"
#include "base/Cancellation.h"
#include "base/Uuid.h"

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace kivo::shell {

// Why the open project was opened.
enum class KivoImportPurpose { video, subtitles };

// Shows a file chooser for one file and reports the chosen path, or none when the user cancelled. Returns
// at once; the answer comes later on the main thread.
using FileChooser = std::function<void(std::function<void(std::optional<QString>)> done)>;

// The application's root model: creates and wires every long-lived service, answers whether work is
// running or may begin, keeps the window's navigation state, runs the account switch, the signed-in
// refresh loop and the import flow. Main thread only.
class KivoModel : public QObject {
    Q_OBJECT

public:
    // Creates the services through `factory` in a fixed order and installs the hooks. `account` is the
    // process's account model and must outlive the model.
    KivoModel(ServiceFactory& factory, UserViewModel& account, async::Clock& clock = async::Clock::steady(),
              QObject* parent = nullptr);
    ~KivoModel() override;

    ProjectLibrary& library() const { return *library_; }
    SubtitleTasks& tasks() const { return *tasks_; }
    SubtitleExports& exports() const { return *exports_; }
    AppUpdates& updates() const { return *updates_; }
    LiveVideoTranslation& live() const { return *live_; }
    KivoSystemTranslation& system() const { return *system_; }
    UserViewModel& account() const { return account_; }

    const QString& selection() const { return selection_; }
    void setSelection(const QString& page);
    const std::optional<base::Uuid>& opened() const { return opened_; }
    // A different value (absent and present differ) puts the purpose back to `video`.
    void setOpened(std::optional<base::Uuid> project);
    bool importing() const { return importing_; }
    const std::optional<QString>& error() const { return error_; }
    void setError(std::optional<QString> text);
    bool playing() const { return playing_; }
    void setPlaying(bool playing);
    bool savingFile() const { return savingFile_; }
    void setSavingFile(bool saving);
    bool switchingAccount() const { return switchingAccount_; }
    // Whether the last switch that ran to its end bound the services to `owner` and no switch runs now.
    bool serves(const std::optional<QString>& owner) const {
        return !switchingAccount_ && servedOwner_ && *servedOwner_ == owner;
    }
    KivoImportPurpose importPurpose() const { return importPurpose_; }
    void setImportPurpose(KivoImportPurpose purpose);
    const base::Uuid& ownerEpoch() const { return ownerEpoch_; }

    // Installed by the project workspace: whether the open editor still has edits pending.
    std::function<bool()> editorBusy = [] { return false; };
    std::optional<base::Uuid> projectControllerID;

    bool isBusy() const;
    bool canBeginWork() const;
    // The update service wants its status seen: shows the account page when nothing runs, then asks the
    // window to come to the front.
    void revealUpdates();

    // The file chooser of beginImport (a non-modal file dialog in the application).
    void setFileChooser(FileChooser chooser) { fileChooser_ = std::move(chooser); }
    void beginImport(KivoImportPurpose purpose);
    QCoro::Task<void> importFile(QString path, KivoImportPurpose purpose);

    // Rebinds every owner-bound service to `requested`; stops at the first failed guard.
    QCoro::Task<void> switchAccount(std::optional<QString> requested, base::CancellationToken token);
    // While signed in: one account refresh, then job refreshes 5 s apart until cancelled.
    QCoro::Task<void> refreshLoop(base::CancellationToken token);

signals:
    void selectionChanged(const QString& page);
    void openedChanged();
    void importingChanged(bool importing);
    void errorChanged();
    void playingChanged(bool playing);
    void savingFileChanged(bool saving);
    void switchingAccountChanged(bool switching);
    void importPurposeChanged();
    // The window should come to the front.
    void activationRequested();

private:
    class SwitchGuard;

    bool blockedFromWork() const;

    UserViewModel& account_;
    async::Clock& clock_;
    std::unique_ptr<AppUpdates> updates_;
    std::unique_ptr<KivoSystemTranslation> system_;
    std::unique_ptr<ProjectLibrary> library_;
    std::unique_ptr<SubtitleTasks> tasks_;
    std::unique_ptr<SubtitleExports> exports_;
    std::unique_ptr<LiveVideoTranslation> live_;

    QString selection_ = QStringLiteral("home");
    std::optional<base::Uuid> opened_;
    bool importing_ = false;
    std::optional<QString> error_;
    bool playing_ = false;
    bool savingFile_ = false;
    bool switchingAccount_ = false;
    std::optional<std::optional<QString>> servedOwner_; // none until a switch has run to its end
    KivoImportPurpose importPurpose_ = KivoImportPurpose::video;
    base::Uuid ownerEpoch_ = base::Uuid::random();
    FileChooser fileChooser_;
};

} // namespace kivo::shell
