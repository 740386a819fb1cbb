#pragma once

// The cloud service's description of a live video translation session and the spans it has covered.

#include "app/api/RecordCoding.h"

#include <media/subtitles/SubtitleCue.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace kivo::api {

// A span of media time in milliseconds; nothing checks that startMs is below endMs.
struct MediaRange {
    std::int64_t startMs = 0;
    std::int64_t endMs = 0;

    static constexpr auto members() {
        return std::tuple{Member{"startMs", &MediaRange::startMs}, Member{"endMs", &MediaRange::endMs}};
    }
    friend bool operator==(const MediaRange&, const MediaRange&) = default;
};

struct LiveSession {
    std::string id;
    std::optional<ServiceURL> streamUrl;
    std::optional<std::string> connectionToken;
    std::int64_t runGeneration = 0;
    std::optional<std::vector<media::SubtitleCue>> segments;
    std::optional<std::int64_t> checkpoint;
    std::optional<std::vector<MediaRange>> coverageRanges;

    static constexpr auto members() {
        return std::tuple{Member{"id", &LiveSession::id},
                          Member{"streamUrl", &LiveSession::streamUrl},
                          Member{"connectionToken", &LiveSession::connectionToken},
                          Member{"runGeneration", &LiveSession::runGeneration},
                          Member{"segments", &LiveSession::segments},
                          Member{"checkpoint", &LiveSession::checkpoint},
                          Member{"coverageRanges", &LiveSession::coverageRanges}};
    }
    friend bool operator==(const LiveSession&, const LiveSession&) = default;
};

} // namespace kivo::api
