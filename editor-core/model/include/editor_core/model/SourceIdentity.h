#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace editor_core::model {

// The name-based (version 5, SHA-1) UUID in the OID namespace over
// "<len(runId)>:<runId><generation>:<len(cueId)>:<cueId><x>", as 36 lowercase hyphenated characters.
// The length prefixes keep run id and generation, and cue id and x, apart without a separator.
std::string source_clip_id(std::string_view runId, std::uint32_t generation, std::string_view cueId, std::string_view x);

// The name text that source_clip_id hashes.
std::string source_clip_name(std::string_view runId, std::uint32_t generation, std::string_view cueId, std::string_view x);

inline constexpr std::string_view timing_group_suffix = "timing-group";

} // namespace editor_core::model
