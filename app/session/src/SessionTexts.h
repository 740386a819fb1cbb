#pragma once

#include <QString>

namespace kivo::session {

// The package's text for an English key (the key itself when no table has it).
QString sessionText(const char* key);

} // namespace kivo::session
