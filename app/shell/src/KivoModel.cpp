#include "app/shell/KivoModel.h"

#include <app/api/UserMessage.h>

#include "app/async/Awaits.h"
#include "base/Error.h"
#include "diagnostics/Diagnostics.h"

#include <QPointer>

#include <chrono>

namespace kivo::shell {

using namespace std::chrono_literals;
using diagnostics::DiagnosticCategory;
using diagnostics::DiagnosticLevel;

namespace {

constexpr auto refreshPause = 5s;

bool sameOwner(const std::optional<QString>& a, const std::optional<QString>& b) { return a == b; }

} // namespace

// Whether an account switch may go on: its task is not cancelled, no newer switch has drawn another
// epoch, and the signed-in user is still the one it was started for. Checked after every await.
class KivoModel::SwitchGuard {
public:
    SwitchGuard(KivoModel* model, base::Uuid epoch, std::optional<QString> requested, base::CancellationToken token)
        : model_(model), epoch_(epoch), requested_(std::move(requested)), token_(std::move(token)) {}

    bool holds() const {
        return model_ && !token_.isCancelled() && model_->ownerEpoch_ == epoch_ &&
               sameOwner(model_->account_.userID(), requested_);
    }
    // This switch still owns the flag (no newer switch has started).
    bool ownsFlag() const { return model_ && model_->ownerEpoch_ == epoch_; }
    KivoModel* model() const { return model_; }

private:
    QPointer<KivoModel> model_;
    base::Uuid epoch_;
    std::optional<QString> requested_;
    base::CancellationToken token_;
};

KivoModel::KivoModel(ServiceFactory& factory, UserViewModel& account, async::Clock& clock, QObject* parent)
    : QObject(parent), account_(account), clock_(clock) {
    AppUpdates::Configuration configuration{
        tr("Restarting Quorvia Video Translator…"),
        tr("Finish your translation or export first."),
        QStringLiteral("com.halvorine.kivomacos.update"),
    };
    updates_ = factory.makeUpdates(configuration);
    system_ = factory.makeSystem();
    // The navigation defaults are the member initialisers.
    library_ = factory.makeLibrary();
    tasks_ = factory.makeTasks(*library_);
    exports_ = factory.makeExports(*library_);
    live_ = factory.makeLive(*library_);

    // Hooks hold the model weakly: the services never keep it alive, and answer safely once it is gone.
    QPointer<KivoModel> weak(this);
    updates_->busy = [weak] { return weak ? weak->isBusy() : false; };
    account_.canBeginWork = [weak] { return weak ? !weak->blockedFromWork() : false; };
    system_->canBeginWork = [weak] {
        if (!weak || weak->blockedFromWork())
            return false;
        return !weak->live_->active();
    };
    updates_->reveal = [weak] {
        if (weak)
            weak->revealUpdates();
    };
    updates_->start(true);
}

KivoModel::~KivoModel() {
    // The account model outlives us; leave it a hook that answers as for a model that is gone.
    account_.canBeginWork = [] { return false; };
}

void KivoModel::setSelection(const QString& page) {
    const bool changed = page != selection_;
    selection_ = page;
    if (changed)
        emit selectionChanged(page);
}

void KivoModel::setOpened(std::optional<base::Uuid> project) {
    if (project == opened_)
        return;
    opened_ = project;
    setImportPurpose(KivoImportPurpose::video);
    emit openedChanged();
}

void KivoModel::setError(std::optional<QString> text) {
    if (text == error_)
        return;
    error_ = std::move(text);
    emit errorChanged();
}

void KivoModel::setPlaying(bool playing) {
    if (playing == playing_)
        return;
    playing_ = playing;
    emit playingChanged(playing);
}

void KivoModel::setSavingFile(bool saving) {
    if (saving == savingFile_)
        return;
    savingFile_ = saving;
    emit savingFileChanged(saving);
}

void KivoModel::setImportPurpose(KivoImportPurpose purpose) {
    if (purpose == importPurpose_)
        return;
    importPurpose_ = purpose;
    emit importPurposeChanged();
}

bool KivoModel::isBusy() const {
    return importing_ || playing_ || savingFile_ || switchingAccount_ || live_->active() || system_->active() ||
           system_->connecting() || system_->stopping() || editorBusy() || exports_->isExporting() ||
           tasks_->isBusy() || library_->hasUploadingProject() || account_.isLoading();
}

bool KivoModel::blockedFromWork() const { return updates_->installing() || switchingAccount_; }

bool KivoModel::canBeginWork() const { return !blockedFromWork(); }

void KivoModel::revealUpdates() {
    if (!isBusy()) {
        setSelection(QStringLiteral("account"));
        setOpened(std::nullopt);
    }
    emit activationRequested();
}

void KivoModel::beginImport(KivoImportPurpose purpose) {
    if (importing_ || updates_->installing() || switchingAccount_ || !fileChooser_)
        return;
    QPointer<KivoModel> weak(this);
    fileChooser_([weak, purpose](std::optional<QString> path) {
        if (!weak || !path || path->isEmpty())
            return;
        // Started detached; importFile guards itself and never throws.
        weak->importFile(*path, purpose);
    });
}

QCoro::Task<void> KivoModel::importFile(QString path, KivoImportPurpose purpose) {
    if (importing_ || !account_.isSignedIn() || updates_->installing() || switchingAccount_)
        co_return;
    importing_ = true;
    emit importingChanged(true);
    QPointer<KivoModel> weak(this);
    std::optional<base::Uuid> project;
    std::optional<QString> failure;
    try {
        project = co_await library_->importVideo(path);
    } catch (const base::Cancelled&) {
        // Never shown to a user: the owner changed or the app is closing.
    } catch (...) {
        failure = api::userMessage(std::current_exception());
    }
    if (!weak)
        co_return;
    if (project) {
        setOpened(*project);
        setImportPurpose(purpose);
    } else if (failure) {
        setError(*failure);
    }
    importing_ = false;
    emit importingChanged(false);
}

QCoro::Task<void> KivoModel::switchAccount(std::optional<QString> requested, base::CancellationToken token) {
    if (token.isCancelled())
        co_return;
    if (!sameOwner(account_.userID(), requested))
        co_return; // the user changed again before this run began: the newer run does the work
    ownerEpoch_ = base::Uuid::random();
    const SwitchGuard guard(this, ownerEpoch_, requested, token);
    switchingAccount_ = true;
    emit switchingAccountChanged(true);
    live_->stop();
    setOpened(std::nullopt);

    // Each step runs only while the guard still holds; the services handle and record their own failures.
    co_await system_->reset();
    bool completed = false;
    if (guard.holds()) {
        co_await exports_->setOwner(std::nullopt);
        if (guard.holds()) {
            co_await library_->load(std::nullopt);
            if (guard.holds()) {
                co_await library_->load(requested);
                if (guard.holds()) {
                    co_await exports_->setOwner(requested);
                    completed = true;
                }
            }
        }
    }

    // Only the newest switch clears the flag.
    if (guard.ownsFlag()) {
        KivoModel* model = guard.model();
        if (completed)
            model->servedOwner_ = requested;
        model->switchingAccount_ = false;
        emit model->switchingAccountChanged(false);
    }
}

QCoro::Task<void> KivoModel::refreshLoop(base::CancellationToken token) {
    if (!account_.isSignedIn())
        co_return;
    QPointer<KivoModel> weak(this);
    co_await account_.refresh();
    if (token.isCancelled() || !weak)
        co_return;
    while (true) {
        co_await tasks_->refresh();
        if (!weak)
            co_return;
        try {
            co_await async::sleep(clock_, refreshPause, token);
        } catch (const base::Cancelled&) {
            co_return;
        }
        if (token.isCancelled() || !weak)
            co_return;
    }
}

} // namespace kivo::shell
