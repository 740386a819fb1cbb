#pragma once

// The real services of the application, as far as their modules are wired in; stand-ins for the rest.

#include "app/shell/KivoRoot.h"
#include "app/shell/Services.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

namespace kivo::account {
class UserViewModel;
}

namespace kivo::shell {
class Appearance;
}

namespace kivo::app {

// Reads the user id of the stored credentials (blocking: call it off the GUI thread).
std::function<std::optional<QString>()> storedUserReader();

// The signed-in devices screen over the API client's sessions client.
std::function<QWidget*(QWidget* parent)> devicesScreen();

// The sign-in and account pages over the account model, the live page over the system-audio model; the
// rest are the shell's placeholders.
shell::PageFactories accountPages(account::UserViewModel& account, shell::Appearance& appearance);

// The factory of the app model's services; `account` outlives them (the app holds both).
std::unique_ptr<shell::ServiceFactory> applicationServices(account::UserViewModel& account);

// Lets long activities keep the machine awake through logind (connects to the system bus: after the first
// paint).
void installScreenAwake();

} // namespace kivo::app
