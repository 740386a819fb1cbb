#pragma once

#include <QObject> // first: moc parses the standard headers only after Qt's

// Inert stand-ins for the app model's services and simple pages, for tests of the shell and the pages.
// Each does nothing and reports that nothing runs; StandInAppUpdates also shows a given update state, which
// the views render.

#include "app/shell/KivoRoot.h"
#include "app/shell/Services.h"

#include <functional>
#include <optional>

namespace kivo::shell {

class StandInAppUpdates : public AppUpdates {
    Q_OBJECT

public:
    struct State {
        Phase phase = Phase::idle;
        bool installing = false;
        bool canCheck = false;
        bool automaticallyChecks = true;
        std::optional<double> progress;
        bool versionKnown = false;     // an update has been found
        bool informationOnly = false;  // the found update only offers an information page
        bool awaitingAnswer = false;   // the updater waits for the user's answer to a found or ready update
        bool cancellable = false;      // the running step holds a cancellation handler
        QString failureText;
    };

    explicit StandInAppUpdates(Configuration configuration, QObject* parent = nullptr);

    const Configuration& configuration() const { return configuration_; }
    const State& state() const { return state_; }
    void setState(State state);
    bool started() const { return started_; }

    void start(bool enabled) override;
    Phase phase() const override { return state_.phase; }
    bool installing() const override { return state_.installing; }
    bool canCheck() const override { return state_.canCheck; }
    bool automaticallyChecks() const override { return state_.automaticallyChecks; }
    std::optional<double> progress() const override { return state_.progress; }
    bool needsAttention() const override;
    bool canCancel() const override;
    bool canInstall() const override;
    QString status() const override;
    QString actionTitle() const override;

    void checkForUpdates() override;
    void install() override;
    void cancel() override;
    void setAutomaticChecks(bool enabled) override;

private:
    Configuration configuration_;
    State state_;
    bool started_ = false;
};

class InertSubtitleTasks final : public SubtitleTasks {
    Q_OBJECT

public:
    using SubtitleTasks::SubtitleTasks;
    bool isBusy() const override { return false; }
    QCoro::Task<void> refresh() override;
};

class InertSubtitleExports final : public SubtitleExports {
    Q_OBJECT

public:
    using SubtitleExports::SubtitleExports;
    bool isExporting() const override { return false; }
    QCoro::Task<void> setOwner(std::optional<QString> owner) override;
};

class InertLiveVideoTranslation final : public LiveVideoTranslation {
    Q_OBJECT

public:
    using LiveVideoTranslation::LiveVideoTranslation;
    bool active() const override { return false; }
    void stop() override {}
};

class InertSystemTranslation final : public KivoSystemTranslation {
    Q_OBJECT

public:
    using KivoSystemTranslation::KivoSystemTranslation;
    bool active() const override { return false; }
    bool connecting() const override { return false; }
    bool stopping() const override { return false; }
    QCoro::Task<void> stop() override;
    QCoro::Task<void> reset() override;
};

// The account until the account module lands: the user of the stored credentials, read off the GUI
// thread by `readStoredUser` (which may block). Signed out until the first read has finished.
class StoredCredentialsAccount final : public UserViewModel {
    Q_OBJECT

public:
    explicit StoredCredentialsAccount(std::function<std::optional<QString>()> readStoredUser, QObject* parent = nullptr);

    std::optional<QString> userID() const override { return userID_; }
    bool isResolved() const override { return resolved_; }
    bool isLoading() const override { return false; }
    std::optional<QString> error() const override { return error_; }
    void setError(std::optional<QString> text) override;
    // Reads the stored user again.
    QCoro::Task<void> refresh() override;

private:
    std::function<std::optional<QString>()> readStoredUser_;
    std::optional<QString> userID_;
    std::optional<QString> error_;
    bool resolved_ = false;
};

// An empty list of videos.
class EmptyCatalog final : public LibraryCatalog {
    Q_OBJECT

public:
    using LibraryCatalog::LibraryCatalog;
    const std::vector<LibraryRow>& rows() const override { return rows_; }
    QCoro::Task<std::optional<QImage>> thumbnail(QString videoPath, base::CancellationToken token) override;

private:
    std::vector<LibraryRow> rows_;
};

// The library until the project library is wired in: holds nothing and refuses imports.
class UnavailableLibrary final : public ProjectLibrary {
    Q_OBJECT

public:
    using ProjectLibrary::ProjectLibrary;
    LibraryCatalog& catalog() override { return catalog_; }
    QCoro::Task<void> load(std::optional<QString> owner) override;
    QCoro::Task<base::Uuid> importVideo(QString path) override;
    QCoro::Task<void> refreshFromEditor(base::Uuid id) override;
    QCoro::Task<bool> deleteProject(base::Uuid id) override;
    bool hasUploadingProject() const override { return false; }
    std::optional<QString> error() const override { return error_; }
    void setError(std::optional<QString> text) override;

private:
    EmptyCatalog catalog_;
    std::optional<QString> error_;
};

// Stand-ins for every service but the library, which `makeLibrary` provides.
class StandInServiceFactory : public ServiceFactory {
public:
    explicit StandInServiceFactory(std::function<std::unique_ptr<ProjectLibrary>()> makeLibrary = {});

    std::unique_ptr<AppUpdates> makeUpdates(const AppUpdates::Configuration& configuration) override;
    std::unique_ptr<KivoSystemTranslation> makeSystem() override;
    std::unique_ptr<ProjectLibrary> makeLibrary() override;
    std::unique_ptr<SubtitleTasks> makeTasks(ProjectLibrary& library) override;
    std::unique_ptr<SubtitleExports> makeExports(ProjectLibrary& library) override;
    std::unique_ptr<LiveVideoTranslation> makeLive(ProjectLibrary& library) override;

private:
    std::function<std::unique_ptr<ProjectLibrary>()> makeLibrary_;
};

// Pages that name what they stand for; the account page embeds `devices` when given.
PageFactories placeholderPages(std::function<QWidget*(QWidget* parent)> devices = {});

} // namespace kivo::shell
