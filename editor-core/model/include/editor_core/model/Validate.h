#pragma once

#include "editor_core/model/Records.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace editor_core::model {

// Limits of the document and its sources; every length counts UTF-8 bytes.
inline constexpr std::size_t max_identifier_bytes = 128;
inline constexpr std::size_t max_name_bytes = 800;
inline constexpr std::size_t max_language_bytes = 128;
inline constexpr std::size_t max_fingerprint_bytes = 256;
inline constexpr std::size_t max_font_family_bytes = 256;
inline constexpr std::size_t max_clip_text_bytes = 65'536;
inline constexpr std::size_t max_relative_path_bytes = 1'024;
inline constexpr std::int64_t max_media_duration_ms = 604'800'000;
inline constexpr std::size_t max_clips = 100'000;
inline constexpr std::size_t max_tracks = 128;
inline constexpr std::size_t max_tombstones = 100'000;
inline constexpr std::size_t max_metadata_entries = 64;
inline constexpr std::size_t max_source_runs = 64;
inline constexpr std::size_t max_source_cues = 100'000;
inline constexpr std::size_t max_source_texts = 100'000;
inline constexpr std::size_t max_run_target_tracks = 128;
inline constexpr std::size_t max_cue_texts = 128;
inline constexpr std::size_t max_document_bytes = 33'554'432;
inline constexpr std::size_t max_sources_bytes = 33'554'432;

// invalid_project with `detail` unless `condition` holds.
void require(bool condition, std::string_view detail);
// 1 to 128 bytes, no NUL; else invalid_project "identifier".
void validate_identifier(std::string_view text);
// At most maxBytes bytes, no NUL (empty passes); else invalid_project "text".
void validate_text(std::string_view text, std::size_t maxBytes);
// 1 to 1,024 bytes, no NUL, ":" or "\", no empty, "." or ".." segment; else "media relative path".
void safe_relative_path(std::string_view path);

// True when nothing is left after trimming White_Space characters from both ends.
bool is_blank(std::string_view text) noexcept;
// The fixed White_Space table the blank test uses.
bool is_white_space(char32_t c) noexcept;

// Number of cue texts over all cues of all runs.
std::size_t count_source_texts(const SourcesMap& sources) noexcept;

// Limits and rules of the sources map against the media duration, in their fixed order.
void validate_sources(const SourcesMap& sources, std::int64_t durationMs);
// The same with the written size of the sources already known.
void validate_sources(const SourcesMap& sources, std::int64_t durationMs, std::size_t sourcesBytes);

} // namespace editor_core::model
