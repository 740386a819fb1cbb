#include "ApplicationServices.h"

#include "app/api/KivoAPI.h"
#include "app/api/KivoKeychain.h"
#include "app/shell/DevicesView.h"

#include <QLayout>
#include "app/library/MediaLibrary.h"
#include "app/shell/LibraryAdapters.h"
#include "app/shell/StandIns.h"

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

std::unique_ptr<shell::ServiceFactory> applicationServices() {
    return std::make_unique<shell::StandInServiceFactory>([]() -> std::unique_ptr<shell::ProjectLibrary> {
        // The default root; nothing is opened or scanned until the first owner is loaded.
        return std::make_unique<shell::MediaLibraryService>(std::make_unique<library::MediaLibrary>());
    });
}

} // namespace kivo::app
