#include "ApplicationServices.h"

#include "app/account/KivoAccountView.h"
#include "app/account/KivoLoginView.h"
#include "app/account/UserViewModel.h"
#include "app/api/KivoFailure.h"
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
#include "app/library/MediaLibrary.h"
#include "app/shell/LibraryAdapters.h"
#include "app/shell/StandIns.h"
#include "app/api/ScreenAwake.h"
#include "app/platform/LogindInhibitor.h"
#include "LiveVideoService.h"
#include "PlatformUpdates.h"
#include "SubtitleTasksService.h"
#include "SubtitleExportsService.h"

namespace kivo::app {

std::function<std::optional<QString>()> storedUserReader() {
    return []() -> std::optional<QString> {
        // Blocking: the secret service answers over D-Bus.
        const auto credentials = api::KivoKeychain::shared()->load();
        if (!credentials || credentials->userIdentifier.isEmpty())
            return std::nullopt;
        return credentials->userIdentifier;
    };
}

std::function<QWidget*(QWidget* parent)> devicesScreen() {
    return [](QWidget* parent) -> QWidget* {
        auto client = std::make_shared<shell::SessionsDevicesClient>(api::KivoAPI::shared()->sessionsClient());
        auto controller = std::make_shared<shell::DevicesController>(std::move(client), shell::ThisDevice::current());
        auto* view = new shell::DevicesView(std::move(controller), parent);
        view->layout()->setContentsMargins(0, 0, 0, 0); // inside the account page's own margins
        return view;
    };
}

namespace {

// The app model's services: the real ones of the modules wired in, the shell's inert stand-ins for the rest.
class ApplicationServiceFactory final : public shell::ServiceFactory {
public:
    explicit ApplicationServiceFactory(account::UserViewModel& account) : account_(account) {}

    std::unique_ptr<shell::AppUpdates> makeUpdates(const shell::AppUpdates::Configuration& configuration) override {
        return std::make_unique<PlatformUpdates>(configuration, feedUpdaterFactory());
    }

    std::unique_ptr<shell::KivoSystemTranslation> makeSystem() override {
        // Nothing is opened until the first start. This build has no realtime service: its stand-in refuses
        // the audio track, so a start ends with the usual failure message.
        live_audio::KivoSystemTranslation::Parts parts;
        parts.account.userID = [account = &account_] { return account->userID(); };
        parts.account.checkBalance = [account = &account_](std::int64_t ms) { return account->checkBalance(ms); };
        parts.account.refreshBenefits = [account = &account_](bool showError) {
            return account->refreshBenefits(showError);
        };
        auto realtime = std::make_shared<live_audio::UnavailableRealtime>();
        parts.voice = realtime;
        parts.messaging = realtime;
        parts.makePanel = live_audio::floatingPanelFactory();
        return std::make_unique<live_audio::KivoSystemTranslation>(std::move(parts));
    }

    std::unique_ptr<shell::ProjectLibrary> makeLibrary() override {
        // The default root; nothing is opened or scanned until the first owner is loaded.
        auto service = std::make_unique<shell::MediaLibraryService>(std::make_unique<library::MediaLibrary>());
        media_ = &service->mediaLibrary();
        return service;
    }

    std::unique_ptr<shell::SubtitleTasks> makeTasks(shell::ProjectLibrary& library) override {
        if (!media_)
            return standIns_.makeTasks(library);
        // The controller itself is made after the first paint (see SubtitleTasksService).
        return std::make_unique<SubtitleTasksService>(*media_);
    }

    std::unique_ptr<shell::SubtitleExports> makeExports(shell::ProjectLibrary& library) override {
        if (!media_)
            return standIns_.makeExports(library);
        return std::make_unique<SubtitleExportsService>(*media_);
    }

    std::unique_ptr<shell::LiveVideoTranslation> makeLive(shell::ProjectLibrary& library) override {
        if (!media_)
            return standIns_.makeLive(library);
        // Nothing is opened or sent until the first start: the API client and the stream's session are made then.
        live::LiveVideoTranslation::Parts parts;
        parts.library = media_;
        // A finished live task changes the account's remaining time.
        parts.refreshBenefits = [account = &account_]() -> QCoro::Task<void> { return account->refreshBenefits(false); };
        return std::make_unique<LiveVideoService>(std::make_unique<live::LiveVideoTranslation>(std::move(parts)));
    }

private:
    account::UserViewModel& account_;
    shell::StandInServiceFactory standIns_;
    // The project library the services share; owned by the library service the app model holds.
    library::MediaLibrary* media_ = nullptr;
};

} // namespace

std::unique_ptr<shell::ServiceFactory> applicationServices(account::UserViewModel& account) {
    return std::make_unique<ApplicationServiceFactory>(account);
}

void installScreenAwake() { api::ScreenAwake::install(std::make_shared<platform::LogindInhibitor>()); }

shell::PageFactories accountPages(account::UserViewModel& account, shell::Appearance& appearance) {
    shell::PageFactories pages = shell::PageFactories::placeholders(devicesScreen());
    pages.signIn = [&account](shell::KivoModel& model, QWidget* parent) -> QWidget* {
        return new account::KivoLoginView(account, model.updates(), parent);
    };
    pages.account = [&account, &appearance](shell::KivoModel& model, QWidget* parent) -> QWidget* {
        account::KivoAccountView::Parts parts;
        parts.devicesScreen = devicesScreen();
        parts.appearance = &appearance;
        parts.openFeedback = [&account](QWidget* sheetParent) -> QWidget* {
            std::optional<std::string> owner;
            if (const auto user = account.userID())
                owner = user->toStdString();
            return feedback::KivoFeedbackView::openSheet(sheetParent, owner);
        };
        // The library service lives as long as the app model, which outlives every page.
        auto* library = dynamic_cast<shell::MediaLibraryService*>(&model.library());
        parts.removeAccount = [library](QString user) -> QCoro::Task<void> {
            if (!library)
                throw api::KivoFailure("account_changed", 0);
            const std::string owner = user.toStdString();
            co_await library->mediaLibrary().removeAccount(owner);
        };
        return new account::KivoAccountView(account, model.updates(), std::move(parts), parent);
    };
    pages.live = [](shell::KivoModel& model, QWidget* parent) -> QWidget* {
        auto* system = dynamic_cast<live_audio::KivoSystemTranslation*>(&model.system());
        if (!system)
            return shell::PageFactories::placeholders().live(model, parent);
        // The adapter lives as long as the page that reads it.
        auto* adapter = new live_audio::SystemTranslationPageModel(*system);
        auto* page = new live_audio::KivoLiveView(*adapter, parent);
        adapter->setParent(page);
        return page;
    };
    pages.project = [&account](shell::KivoModel& model, base::Uuid id, QWidget* parent) -> QWidget* {
        // The real services behind the app model's slots; the shell's placeholder while any is missing.
        auto* library = dynamic_cast<shell::MediaLibraryService*>(&model.library());
        auto* live = dynamic_cast<LiveVideoService*>(&model.live());
        auto* exports = dynamic_cast<SubtitleExportsService*>(&model.exports());
        if (!library || !live || !exports)
            return shell::PageFactories::placeholders().project(model, id, parent);
        // Read when used: the job controller is made after the first paint.
        auto* tasks = dynamic_cast<SubtitleTasksService*>(&model.tasks());
        std::function<jobs::SubtitleTasks*()> jobController = [tasks]() -> jobs::SubtitleTasks* {
            return tasks ? tasks->controller() : nullptr;
        };
        workspace::ProjectPageServices parts;
        parts.controller = workspace::applicationProjectServices(model, library->mediaLibrary(), live->controller(),
                                                                 jobController, account, parent);
        parts.exports = &exports->exports();
        parts.live = &live->controller();
        parts.tasks = jobController;
        return new workspace::KivoProjectView(std::move(parts), id, parent);
    };
    return pages;
}

} // namespace kivo::app
