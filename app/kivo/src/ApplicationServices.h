#pragma once

// The composition of the application: every real service, made once, and the pages over them. The only
// place that knows the concrete services; pages get theirs from here.

#include "app/shell/KivoRoot.h"
#include "app/shell/LibraryAdapters.h"
#include "app/shell/Services.h"

#include <memory>
#include <optional>

namespace kivo::account {
class UserViewModel;
}

namespace kivo::shell {
class Appearance;
}

namespace kivo::app {

struct Composition;

// The app model's services and the four pages over the same services. The factory records each service
// it makes in the composition the pages read; both are owned by the caller and outlive the app.
class ApplicationComposition {
public:
    ApplicationComposition(account::UserViewModel& account, shell::Appearance& appearance);
    ~ApplicationComposition();
    ApplicationComposition(const ApplicationComposition&) = delete;
    ApplicationComposition& operator=(const ApplicationComposition&) = delete;

    // Makes the library's disk store and begins reading the last account's projects ahead, before the app
    // (and with it the library service, which takes both) is made; or takes what `early` began already.
    // Optional; once.
    void beginLibrary(std::optional<shell::MediaLibraryService::Start> early = std::nullopt);
    // Called once each, before the app is made.
    std::unique_ptr<shell::ServiceFactory> serviceFactory();
    shell::PageFactories pages();

private:
    std::shared_ptr<Composition> composition_;
};

// Lets long activities keep the machine awake through logind (connects to the system bus: after the first
// paint).
void installScreenAwake();

} // namespace kivo::app
