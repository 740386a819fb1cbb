#pragma once

#include "media/subtitles/SubtitleCue.h"
#include "media/subtitles/SubtitleStyle.h"

#include <string>
#include <unordered_map>
#include <vector>

namespace media {

// Writes cues as one ASS (v4.00+) script for the rasterizer. The script is 1080 script pixels wide with a
// height that follows the video's aspect ratio; every line carries its position and look as override tags,
// so the two style definitions of the header are only fallbacks. Pure; callable from any thread.
namespace SubtitleScript {

// `overrides` maps a cue id to the style used for that cue instead of `style` (ids compare canonically).
// With `independentLayers` every cue gets its own pair of layers; without it overlapping cues are merged
// per time span and style. Numbers never depend on the process locale. Never fails.
std::string ass(const std::vector<SubtitleCue>& cues, const SubtitleStyle& style,
                const std::unordered_map<std::string, SubtitleStyle>& overrides, double aspectRatio,
                bool independentLayers);

} // namespace SubtitleScript

} // namespace media
