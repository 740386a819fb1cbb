#include "ApplicationServices.h"

#include "app/api/KivoKeychain.h"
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

std::unique_ptr<shell::ServiceFactory> applicationServices() {
    return std::make_unique<shell::StandInServiceFactory>([]() -> std::unique_ptr<shell::ProjectLibrary> {
        // The default root; nothing is opened or scanned until the first owner is loaded.
        return std::make_unique<shell::MediaLibraryService>(std::make_unique<library::MediaLibrary>());
    });
}

} // namespace kivo::app
