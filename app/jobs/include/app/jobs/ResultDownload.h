#pragma once

// Fetching a finished job's subtitle file: which artifact, where it may come from, and the file itself,
// checked before a byte of it is decoded.

#include <app/api/SubtitleJob.h>
#include <app/session/LumoraNetworkClient.h>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <filesystem>
#include <optional>

namespace kivo::jobs {

// Result files this large or larger are refused.
inline constexpr std::int64_t maximumResultBytes = 33'554'432;

// The first artifact, in list order, of kind "json", "subtitles_json" or "subtitles".
std::optional<api::Artifact> subtitleArtifact(const api::Artifacts& artifacts);

// $XDG_CACHE_HOME/Kivo/Results: where result files wait (mode 0700) while they are checked.
std::filesystem::path resultCacheFolder();

// Downloads `artifact` (its URL already checked by the caller) without credentials into a new private file
// (0600) in `folder` and decodes it. Fails with KivoFailure "invalid_media" for an answer other than 200, a
// body reaching the limit (the transfer stops there, whether or not a length was announced), or a digest
// that differs from the artifact's as text; transport, read and decode errors pass through. Hashing,
// reading and decoding run on workers. The file is gone when this returns or fails.
QCoro::Task<api::SubtitleJobResult> fetchSubtitleResult(api::Artifact artifact, session::LumoraNetworkClient transport,
                                                        std::filesystem::path folder);

} // namespace kivo::jobs
