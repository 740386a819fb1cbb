#include "ApplicationServices.h"

#include "app/account/KivoAccountView.h"
#include "app/account/KivoLoginView.h"
#include "app/account/UserViewModel.h"
#include "app/feedback/KivoFeedbackView.h"
#include "app/live-audio/FloatingPanelFactory.h"
#include "app/live-audio/KivoLiveView.h"
#include "app/live-audio/KivoSystemTranslation.h"
#include "app/live-audio/SystemTranslationPageModel.h"
#include "app/live-audio/UnavailableRealtime.h"
#include "app/shell/KivoModel.h"
#include "app/workspace/KivoProjectView.h"

#include "app/api/KivoAPI.h"
#include "app/api/KivoKeychain.h"
#include "app/shell/DevicesView.h"

#include <QLayout>

#include <stdexcept>
#include "app/library/MediaLibrary.h"
#include "app/shell/LibraryAdapters.h"
#include "app/api/ScreenAwake.h"
#include "app/platform/LogindInhibitor.h"
#include "LiveVideoService.h"
#include "PlatformUpdates.h"
#include "SubtitleTasksService.h"
#include "SubtitleExportsService.h"

namespace kivo::app {

// The concrete services as the factory made them; the pages read them from here. Each is owned by the
// app model, which outlives every page.
struct Composition {
    account::UserViewModel& account;
    shell::Appearance& appearance;
    shell::MediaLibraryService* library = nullptr;
    SubtitleTasksService* tasks = nullptr;
    SubtitleExportsService* exports = nullptr;
    LiveVideoService* live = nullptr;
    live_audio::KivoSystemTranslation* system = nullptr;
    // What beginLibrary() began for the library service, taken by it.
    std::optional<shell::MediaLibraryService::Start> libraryStart = {};

    // Every service is made with the app model, before any page: a page made without one is a wiring fault.
    void requireServices() const {
        if (!library || !tasks || !exports || !live || !system)
            throw std::logic_error("a page was made before the app model's services");
    }
};

namespace {

// The signed-in devices screen over the API client's sessions client.
QWidget* devicesScreen(QWidget* parent) {
    auto client = std::make_shared<shell::SessionsDevicesClient>(api::KivoAPI::shared()->sessionsClient());
    auto controller = std::make_shared<shell::DevicesController>(std::move(client), shell::ThisDevice::current());
    auto* view = new shell::DevicesView(std::move(controller), parent);
    view->layout()->setContentsMargins(0, 0, 0, 0); // inside the account page's own margins
    return view;
}

// The app model's services: the real ones, recorded in the composition as they are made.
class ApplicationServiceFactory final : public shell::ServiceFactory {
public:
    explicit ApplicationServiceFactory(std::shared_ptr<Composition> composition)
        : composition_(std::move(composition)) {}

    std::unique_ptr<shell::AppUpdates> makeUpdates(const shell::AppUpdates::Configuration& configuration) override {
        return std::make_unique<PlatformUpdates>(configuration, feedUpdaterFactory());
    }

    std::unique_ptr<shell::KivoSystemTranslation> makeSystem() override {
        // Nothing is opened until the first start. This build has no realtime service: its stand-in refuses
        // the audio track, so a start ends with the usual failure message.
        account::UserViewModel& account = composition_->account;
        live_audio::KivoSystemTranslation::Parts parts;
        parts.account.userID = [&account] { return account.userID(); };
        parts.account.checkBalance = [&account](std::int64_t ms) { return account.checkBalance(ms); };
        parts.account.refreshBenefits = [&account](bool showError) { return account.refreshBenefits(showError); };
        auto realtime = std::make_shared<live_audio::UnavailableRealtime>();
        parts.voice = realtime;
        parts.messaging = realtime;
        parts.makePanel = live_audio::floatingPanelFactory();
        auto system = std::make_unique<live_audio::KivoSystemTranslation>(std::move(parts));
        composition_->system = system.get();
        return system;
    }

    std::unique_ptr<shell::ProjectLibrary> makeLibrary() override {
        // The default root; nothing is written until the first owner is loaded.
        std::optional<shell::MediaLibraryService::Start>& start = composition_->libraryStart;
        auto service = std::make_unique<shell::MediaLibraryService>(start ? std::move(*start)
                                                                          : shell::MediaLibraryService::begin());
        start.reset();
        composition_->library = service.get();
        return service;
    }

    std::unique_ptr<shell::SubtitleTasks> makeTasks(shell::ProjectLibrary&) override {
        // The controller itself is made after the first paint (see SubtitleTasksService).
        auto tasks = std::make_unique<SubtitleTasksService>(media());
        composition_->tasks = tasks.get();
        return tasks;
    }

    std::unique_ptr<shell::SubtitleExports> makeExports(shell::ProjectLibrary&) override {
        auto exports = std::make_unique<SubtitleExportsService>(media());
        composition_->exports = exports.get();
        return exports;
    }

    std::unique_ptr<shell::LiveVideoTranslation> makeLive(shell::ProjectLibrary&) override {
        // Nothing is opened or sent until the first start: the API client and the stream's session are made then.
        live::LiveVideoTranslation::Parts parts;
        parts.library = &media();
        // A finished live task changes the account's remaining time.
        parts.refreshBenefits = [&account = composition_->account]() -> QCoro::Task<void> {
            return account.refreshBenefits(false);
        };
        auto live = std::make_unique<LiveVideoService>(std::make_unique<live::LiveVideoTranslation>(std::move(parts)));
        composition_->live = live.get();
        return live;
    }

private:
    // The project library the other services share; the model makes it first.
    library::MediaLibrary& media() const {
        if (!composition_->library)
            throw std::logic_error("the library is made before the services that use it");
        return composition_->library->mediaLibrary();
    }

    std::shared_ptr<Composition> composition_;
};

} // namespace

ApplicationComposition::ApplicationComposition(account::UserViewModel& account, shell::Appearance& appearance)
    : composition_(std::make_shared<Composition>(Composition{account, appearance})) {}

ApplicationComposition::~ApplicationComposition() = default;

void ApplicationComposition::beginLibrary(std::optional<shell::MediaLibraryService::Start> early) {
    if (!composition_->libraryStart && !composition_->library)
        composition_->libraryStart = early ? std::move(*early) : shell::MediaLibraryService::begin();
}

std::unique_ptr<shell::ServiceFactory> ApplicationComposition::serviceFactory() {
    return std::make_unique<ApplicationServiceFactory>(composition_);
}

void installScreenAwake() { api::ScreenAwake::install(std::make_shared<platform::LogindInhibitor>()); }

shell::PageFactories ApplicationComposition::pages() {
    const std::shared_ptr<Composition> wired = composition_;
    shell::PageFactories pages;
    pages.signIn = [wired](shell::KivoModel& model, QWidget* parent) -> QWidget* {
        return new account::KivoLoginView(wired->account, model.updates(), parent);
    };
    pages.account = [wired](shell::KivoModel& model, QWidget* parent) -> QWidget* {
        wired->requireServices();
        account::KivoAccountView::Parts parts;
        parts.devicesScreen = devicesScreen;
        parts.appearance = &wired->appearance;
        account::UserViewModel& account = wired->account;
        parts.openFeedback = [&account](QWidget* sheetParent) -> QWidget* {
            std::optional<std::string> owner;
            if (const auto user = account.userID())
                owner = user->toStdString();
            return feedback::KivoFeedbackView::openSheet(sheetParent, owner);
        };
        library::MediaLibrary& media = wired->library->mediaLibrary();
        parts.removeAccount = [&media](QString user) -> QCoro::Task<void> {
            co_await media.removeAccount(user.toStdString());
        };
        return new account::KivoAccountView(account, model.updates(), std::move(parts), parent);
    };
    pages.live = [wired](shell::KivoModel&, QWidget* parent) -> QWidget* {
        wired->requireServices();
        // The adapter lives as long as the page that reads it.
        auto* adapter = new live_audio::SystemTranslationPageModel(*wired->system);
        auto* page = new live_audio::KivoLiveView(*adapter, parent);
        adapter->setParent(page);
        return page;
    };
    pages.project = [wired](shell::KivoModel& model, base::Uuid id, QWidget* parent) -> QWidget* {
        wired->requireServices();
        // Read when used: the job controller is made after the first paint.
        SubtitleTasksService* tasks = wired->tasks;
        std::function<jobs::SubtitleTasks*()> jobController = [tasks]() -> jobs::SubtitleTasks* {
            return tasks->controller();
        };
        live::LiveVideoTranslation& live = wired->live->controller();
        workspace::ProjectPageServices parts;
        parts.controller = workspace::applicationProjectServices(model, wired->library->mediaLibrary(), live,
                                                                 jobController, wired->account, parent);
        parts.exports = &wired->exports->exports();
        parts.live = &live;
        parts.tasks = jobController;
        return new workspace::KivoProjectView(std::move(parts), id, parent);
    };
    return pages;
}

} // namespace kivo::app
