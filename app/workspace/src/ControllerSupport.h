#pragma once

// Helpers the controller's source files share.

#include <QString>

#include <exception>

namespace kivo::workspace::detail {

// The text the page shows for a failure: a KivoFailure's fixed user message, a player failure's
// description, else the error's own message.
QString describe(const std::exception_ptr& error);

} // namespace kivo::workspace::detail
