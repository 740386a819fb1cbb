#pragma once

// The lookups the editor reads on every redraw and command, built off the main thread from a subtitle
// document. Structures a change left valid are shared with the previous state rather than rebuilt.

#include "media/subtitles/SubtitleCue.h"
#include "media/subtitles/SubtitleDocument.h"
#include "media/subtitles/SubtitleIntervalIndex.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kivo::editor {

using ClipOffsets = std::unordered_map<std::string, std::size_t>;
using TrackClips = std::unordered_map<std::string, std::vector<std::string>>;

struct PreparedSubtitleState {
    std::shared_ptr<const media::SubtitleDocument> document;
    // One cue per clip, in the order of the document's clips.
    std::shared_ptr<const std::vector<media::SubtitleCue>> cues;
    std::shared_ptr<const media::SubtitleIntervalIndex> index;
    // Clip id to its index in the document's clips.
    std::shared_ptr<const ClipOffsets> offsets;
    // Track id to its clip ids in document order.
    std::shared_ptr<const TrackClips> trackClips;
    // Clip id to its index within its track's list.
    std::shared_ptr<const ClipOffsets> positions;
    // The cues were rebuilt rather than reused.
    bool contentChanged = false;
    // The positions whose cue texts are still the previous state's (see settleCueTexts).
    std::vector<std::size_t> staleTexts;
};

// Pure and thread-safe. `previous` may be null, and any of its members may be null (absent). Throws the
// index builder's error when the cues cannot be indexed. With `deferTexts`, a change of texts alone keeps
// the previous cues and lists the positions to change in `staleTexts`, rather than changing a copy of
// every cue here.
PreparedSubtitleState prepareSubtitleState(std::shared_ptr<const media::SubtitleDocument> document,
                                           const PreparedSubtitleState* previous, bool deferTexts = false);

// prepareSubtitleState(document, &previous, true) for a document known to differ from the previous state's
// only at the `changed` positions: those alone are compared. None when one of them is out of range or
// holds a clip of another id, timing or track than before (then every clip must be compared), or when a
// structure of `previous` is absent.
std::optional<PreparedSubtitleState>
prepareChangedClips(std::shared_ptr<const media::SubtitleDocument> document,
                    const PreparedSubtitleState& previous, const std::vector<std::size_t>& changed);

// Puts the document's texts into the cues at `state.staleTexts`: in place when no other holder is left
// (the previous state let go of them, and no preparation still reads them), else into a copy. Call it on
// the thread that reads `state`.
void settleCueTexts(PreparedSubtitleState& state);

// Seconds as whole milliseconds: none for a value that is not finite, else floor(x * 1000 + 1e-6) clamped
// to the 64-bit range. The small bias keeps 1.001 s at 1001 ms although 1.001 * 1000 is 1000.999...
std::optional<std::int64_t> millisecondsFromSeconds(double seconds);

} // namespace kivo::editor
