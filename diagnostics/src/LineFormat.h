#pragma once

#include "CapturedEvent.h"

#include "diagnostics/DiagnosticProcess.h"

#include <string>
#include <string_view>

namespace diagnostics::detail {

inline constexpr std::size_t maximumFields = 16;
inline constexpr std::size_t maximumKeyCharacters = 48;
inline constexpr std::size_t maximumLabelCharacters = 96;

// The first `characters` user-perceived characters of `text`.
std::string_view cutToCharacters(std::string_view text, std::size_t characters);

// The text a field value is written as.
void appendValueText(std::string& out, const DiagnosticValue& value);

// Writes `text` as a JSON string: quotation mark, reverse solidus, solidus and control characters escaped,
// everything else as it stands.
void appendJsonString(std::string& out, std::string_view text);

// Builds the event's line (without the newline) into `out`. Returns false when the line cannot be written
// (its text is not UTF-8); the event is then dropped.
bool formatLine(std::string& out, const CapturedEvent& event, DiagnosticProcess process, std::string_view launchId);

} // namespace diagnostics::detail
