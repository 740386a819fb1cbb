#pragma once

#include <optional>
#include <string_view>

namespace kivo::library {

// Which lines of a bilingual transcript are shown.
enum class TranscriptDisplayMode { bilingual, original, translation };

const char* rawValue(TranscriptDisplayMode mode) noexcept;

// Lenient: no text gives bilingual; otherwise white space and line breaks at both ends are dropped and
// the text lower-cased, then "bilingual", "original" (or "transcription") and "translation" give their
// mode and anything else gives bilingual.
TranscriptDisplayMode parseTranscriptDisplayMode(std::optional<std::string_view> text);

} // namespace kivo::library
