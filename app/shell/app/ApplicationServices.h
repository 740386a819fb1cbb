#pragma once

// The real services of the application, as far as their modules are wired in; stand-ins for the rest.

#include "app/shell/Services.h"

#include <functional>
#include <memory>
#include <optional>

namespace kivo::app {

// Reads the user id of the stored credentials (blocking: call it off the GUI thread).
std::function<std::optional<QString>()> storedUserReader();

// The factory of the app model's services.
std::unique_ptr<shell::ServiceFactory> applicationServices();

} // namespace kivo::app
