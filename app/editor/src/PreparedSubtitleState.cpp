/*
 * Turns a subtitle document into the lookups an editor reads: cues, an interval index over their
 * times, and maps between clips, tracks and positions. The parts are shared pointers, so a new
 * state reuses those of the previous one that a comparison shows to be unaffected. The full
 * preparation compares the two documents clip by clip, while the short one looks only at given
 * positions and gives up when more than texts differ. Either may leave old texts in shared cues
 * and list their positions, which settleCueTexts() must then patch before the cues are read as
 * current.
 */
#include "app/editor/PreparedSubtitleState.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

namespace kivo::editor {

// The document must not be null. Without a previous state, or with a different number of clips,
// both flags below stay false and everything is built anew.
PreparedSubtitleState prepareSubtitleState(std::shared_ptr<const media::SubtitleDocument> document,
                                           const PreparedSubtitleState* previous, bool deferTexts) {
    const auto& clips = document->clips;
    const media::SubtitleDocument* before = previous ? previous->document.get() : nullptr;

    // Same ids and timing at every position keep the index and the positions of the cues; same tracks as
    // well keep the maps. Texts that differ are patched into a copy of the previous cues.
    bool timingSame = false;
    bool tracksSame = false;
    std::vector<std::size_t> textChanged;
    if (before && before->clips.size() == clips.size()) {
        timingSame = true;
        tracksSame = true;
        // The same document object cannot differ from itself, so the comparison is skipped and all
        // parts are reused.
        if (before != document.get()) {
            for (std::size_t i = 0; i < clips.size(); ++i) {
                const auto& a = before->clips[i];
                const auto& b = clips[i];
                // Leaving early keeps textChanged incomplete, which does no harm because it is
                // used only while timingSame holds.
                if (a.startMs != b.startMs || a.endMs != b.endMs || a.id != b.id) {
                    timingSame = tracksSame = false;
                    break;
                }
                // No break here: cues carry no track, so a clip moved to another track still lets
                // the cues and the index be kept, and only the maps are rebuilt.
                if (a.trackID != b.trackID)
                    tracksSame = false;
                if (a.text != b.text)
                    textChanged.push_back(i);
            }
        }
    }

    PreparedSubtitleState state;
    state.document = document;
    // Only ids, times, tracks and texts of clips count as content; a document that differs in
    // anything else reports no change.
    state.contentChanged = !(timingSame && tracksSame && textChanged.empty());

    if (timingSame && previous->cues && previous->cues->size() == clips.size()) {
        if (textChanged.empty()) {
            state.cues = previous->cues;
        } else if (deferTexts) {
            state.cues = previous->cues;
            // Only differences between these two documents are listed, so the previous state must
            // have had its own stale texts settled first.
            state.staleTexts = std::move(textChanged);
        } else {
            auto cues = std::make_shared<std::vector<media::SubtitleCue>>(*previous->cues);
            for (std::size_t i : textChanged)
                (*cues)[i].original = clips[i].text;
            state.cues = std::move(cues);
        }
    } else {
        auto cues = std::make_shared<std::vector<media::SubtitleCue>>();
        cues->reserve(clips.size());
        for (const auto& clip : clips)
            cues->push_back(media::SubtitleCue{clip.id, clip.startMs, clip.endMs, clip.text, std::string()});
        state.cues = std::move(cues);
    }

    // The index is built from state.cues, so the cues must be in place by now. Texts do not matter
    // to it, which is why stale ones are no obstacle.
    if (timingSame && previous->index)
        state.index = previous->index;
    else
        state.index = std::make_shared<const media::SubtitleIntervalIndex>(*state.cues);

    if (timingSame && tracksSame && previous->offsets && previous->trackClips && previous->positions) {
        state.offsets = previous->offsets;
        state.trackClips = previous->trackClips;
        state.positions = previous->positions;
    } else {
        auto offsets = std::make_shared<ClipOffsets>();
        auto trackClips = std::make_shared<TrackClips>();
        auto positions = std::make_shared<ClipOffsets>();
        offsets->reserve(clips.size());
        positions->reserve(clips.size());
        // Offsets count through the document, positions within a track. Clips a1, b1, a2 on tracks
        // A, B, A get offsets 0, 1, 2 and positions 0, 0, 1; the position is the list's size
        // before the clip is appended.
        for (std::size_t i = 0; i < clips.size(); ++i) {
            const auto& clip = clips[i];
            (*offsets)[clip.id] = i;
            auto& list = (*trackClips)[clip.trackID];
            (*positions)[clip.id] = list.size();
            list.push_back(clip.id);
        }
        state.offsets = std::move(offsets);
        state.trackClips = std::move(trackClips);
        state.positions = std::move(positions);
    }
    return state;
}

// Shares every part of the previous state and records only which texts differ. Clips outside the
// list are not looked at, so the caller must name each one that changed. No value means this
// shortcut does not apply and a full preparation is needed.
std::optional<PreparedSubtitleState>
prepareChangedClips(std::shared_ptr<const media::SubtitleDocument> document,
                    const PreparedSubtitleState& previous, const std::vector<std::size_t>& changed) {
    const media::SubtitleDocument* before = previous.document.get();
    if (!before || !previous.cues || !previous.index || !previous.offsets || !previous.trackClips ||
        !previous.positions || before->clips.size() != document->clips.size() ||
        previous.cues->size() != document->clips.size())
        return std::nullopt;
    PreparedSubtitleState state;
    for (const std::size_t i : changed) {
        if (i >= document->clips.size())
            return std::nullopt;
        const auto& a = before->clips[i];
        const auto& b = document->clips[i];
        if (a.startMs != b.startMs || a.endMs != b.endMs || a.id != b.id || a.trackID != b.trackID)
            return std::nullopt;
        if (a.text != b.text)
            state.staleTexts.push_back(i);
    }
    // The list may come unordered and with repeats: 5, 2, 5 becomes 2, 5.
    std::sort(state.staleTexts.begin(), state.staleTexts.end());
    state.staleTexts.erase(std::unique(state.staleTexts.begin(), state.staleTexts.end()),
                           state.staleTexts.end());
    state.document = std::move(document);
    state.cues = previous.cues;
    state.index = previous.index;
    state.offsets = previous.offsets;
    state.trackClips = previous.trackClips;
    state.positions = previous.positions;
    state.contentChanged = !state.staleTexts.empty();
    return state;
}

void settleCueTexts(PreparedSubtitleState& state) {
    if (state.staleTexts.empty())
        return;
    const auto& clips = state.document->clips;
    // A sole owner can patch in place and spare a copy of all cues; otherwise the other holders
    // keep the old texts and this state gets its own copy.
    if (state.cues.use_count() == 1) {
        // Pairs with the release of the last other holder, whose reads then happen before the writes here.
        std::atomic_thread_fence(std::memory_order_acquire);
        // Made mutable by the preparation that built it; nobody else can see it any more.
        auto& cues = const_cast<std::vector<media::SubtitleCue>&>(*state.cues);
        for (std::size_t i : state.staleTexts)
            cues[i].original = clips[i].text;
    } else {
        auto cues = std::make_shared<std::vector<media::SubtitleCue>>(*state.cues);
        for (std::size_t i : state.staleTexts)
            (*cues)[i].original = clips[i].text;
        state.cues = std::move(cues);
    }
    state.staleTexts.clear();
}

// Rounds down after adding a millionth of a millisecond, so binary fractions do not lose a whole
// one: 0.29 is stored slightly below its value and could floor to 289, but gives 290. Negative
// times also go down, -0.0005 to -1. Infinities and NaN give no value.
std::optional<std::int64_t> millisecondsFromSeconds(double seconds) {
    if (!std::isfinite(seconds))
        return std::nullopt;
    const long double value = std::floor(static_cast<long double>(seconds) * 1000.0L + 1e-6L);
    constexpr auto low = std::numeric_limits<std::int64_t>::min();
    constexpr auto high = std::numeric_limits<std::int64_t>::max();
    // Converting a floating value outside the integer's range is undefined, so the ends are
    // clamped before the cast.
    if (value <= static_cast<long double>(low))
        return low;
    if (value >= static_cast<long double>(high))
        return high;
    return static_cast<std::int64_t>(value);
}

} // namespace kivo::editor
