/*
 * Maps subtitle export kinds to their stored names and display titles, and back from a stored name
 * to a kind. The record coder reads a string and resolves it through the same lookup.
 */
#include "app/library/LocalSubtitleExport.h"

namespace kivo::library {

const char* rawValue(SubtitleExportKind kind) noexcept {
    switch (kind) {
    case SubtitleExportKind::hard: return "hard";
    case SubtitleExportKind::soft: return "soft";
    case SubtitleExportKind::srt: return "srt";
    case SubtitleExportKind::vtt: return "vtt";
    }
    // Reached only by a value outside the four listed kinds.
    return "srt";
}

const char* title(SubtitleExportKind kind) noexcept {
    switch (kind) {
    case SubtitleExportKind::hard: return "Video with subtitles";
    case SubtitleExportKind::soft: return "Video with switchable subtitles";
    case SubtitleExportKind::srt: return "SRT subtitle file";
    case SubtitleExportKind::vtt: return "WebVTT subtitle file";
    }
    return "SRT subtitle file";
}

std::optional<SubtitleExportKind> subtitleExportKind(std::string_view text) noexcept {
    // Comparing with rawValue() keeps reading and writing on one set of names. The match is exact,
    // so "SRT" yields nothing.
    for (const auto kind : allSubtitleExportKinds)
        if (text == rawValue(kind))
            return kind;
    return std::nullopt;
}

} // namespace kivo::library

void kivo::records::Coder<kivo::library::SubtitleExportKind>::read(const Json& j, library::SubtitleExportKind& out) {
    std::string text;
    Coder<std::string>::read(j, text);
    const auto kind = library::subtitleExportKind(text);
    // out is assigned only once the name is known, and dataCorrupted() must not return, since kind
    // is empty there.
    if (!kind)
        dataCorrupted("The export kind is not one of hard, soft, srt and vtt.");
    out = *kind;
}
