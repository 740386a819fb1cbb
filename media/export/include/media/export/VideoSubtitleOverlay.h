#pragma once

#include "media/subtitles/SubtitleCue.h"
#include "media/subtitles/SubtitleStyle.h"

#include <string>
#include <unordered_map>
#include <vector>

namespace media {

// Subtitles to draw into every frame of a re-encoded video.
struct VideoSubtitleOverlay {
    std::vector<SubtitleCue> cues; // drawn as given: the caller has validated them
    SubtitleStyle style;
    std::unordered_map<std::string, SubtitleStyle> overrides; // by cue id
    bool independentLayers = false;
};

} // namespace media
