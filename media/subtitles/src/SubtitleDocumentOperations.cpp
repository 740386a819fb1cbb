/*
 * Holds the operations on a whole subtitle document: checking and sorting it, picking what to
 * show, building it from a cue list and merging a newer cue list into it. Playback and soft
 * subtitles both start from renderClips, which filters out hidden tracks and blank clips and sets
 * the track order. migrating turns each cue into up to two clips and records where they came from
 * in sourceCueID and importedCueIDs. reconcile relies on those two records to tell untouched,
 * edited and removed clips apart. Ids are matched by canonical key throughout.
 */
#include "media/subtitles/SubtitleDocument.h"

#include "media/subtitles/MediaOperationError.h"
#include "media/subtitles/SubtitleFiles.h"
#include "media/subtitles/SubtitleIntervalIndex.h"

#include "Text.h"
#include "base/Unicode.h"
#include "base/Uuid.h"

#include <algorithm>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

namespace media {

namespace {

// Counted in grapheme clusters, so a letter with its combining accents counts once.
constexpr std::size_t maxTrackNameCharacters = 200;

[[noreturn]] void invalid() {
    throw MediaOperationError(MediaOperationError::invalidSubtitles);
}

// Lifts the source line above the translation line.
double liftedPositionY(const SubtitleStyle& style) {
    // With y() at 0.90 the source line goes to 0.81; at 0.15 the difference would be 0.06, so the
    // floor of 0.1 applies.
    return std::max(style.y() - 0.09, 0.1);
}

// Positions of the tracks by identifier; with repeated identifiers the first track wins.
std::unordered_map<std::string, std::size_t> trackOrder(const std::vector<SubtitleTrack>& tracks) {
    std::unordered_map<std::string, std::size_t> order;
    order.reserve(tracks.size());
    for (std::size_t i = 0; i < tracks.size(); ++i)
        order.try_emplace(text::canonicalKey(tracks[i].id), i);
    return order;
}

// Any role other than source reads the translation, so callers pass only source or translation
// tracks; reconcile filters custom tracks out for this reason.
const std::string& roleText(const SubtitleCue& cue, SubtitleTrackRole role) {
    return role == SubtitleTrackRole::source ? cue.original : cue.translation;
}

// Empty texts are skipped along with their separator, so "A", "" and "B" give two lines, with no
// blank one between them.
std::string joinedLines(const std::vector<const std::string*>& texts) {
    std::string out;
    for (const std::string* text : texts) {
        if (text->empty())
            continue;
        if (!out.empty())
            out.push_back('\n');
        out += *text;
    }
    return out;
}

} // namespace

// Leaves this document unchanged and returns a copy with sorted clips, or throws at the first
// broken rule. Blank clip texts are allowed, unlike in SubtitleFiles::validated.
SubtitleDocument SubtitleDocument::validated(std::int64_t durationMs) const {
    if (version != 1)
        invalid();
    std::unordered_set<std::string> trackIDs;
    trackIDs.reserve(tracks.size());
    for (const auto& track : tracks) {
        if (!trackIDs.insert(text::canonicalKey(track.id)).second)
            invalid();
    }
    std::vector<std::string> clipKeys;
    clipKeys.reserve(clips.size());
    {
        // The set holds views into clipKeys, so all keys are stored before the first view is taken
        // and the vector must not change while the set lives. The keys are kept afterwards for the
        // sort.
        std::unordered_set<std::string_view> clipIDs;
        clipIDs.reserve(clips.size());
        for (const auto& clip : clips)
            clipKeys.push_back(text::canonicalKey(clip.id));
        for (const auto& key : clipKeys) {
            if (!clipIDs.insert(key).second)
                invalid();
        }
    }
    for (const auto& track : tracks) {
        if (track.id.empty() || base::unicode::graphemeCount(track.name) > maxTrackNameCharacters)
            invalid();
    }
    for (const auto& clip : clips) {
        if (clip.id.empty() || !trackIDs.contains(text::canonicalKey(clip.trackID)))
            invalid();
        // A zero-length clip is rejected, while one that ends exactly at durationMs passes.
        if (clip.startMs < 0 || clip.startMs >= clip.endMs || clip.endMs > durationMs)
            invalid();
        if (clip.text.find('\0') != std::string::npos)
            invalid();
    }

    // Indices are sorted instead of clips, because clipKeys runs parallel to clips and the
    // comparison needs both under the same index.
    std::vector<std::size_t> order(clips.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Keys are NFC forms, so byte order is the canonical order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const SubtitleClip& x = clips[a];
        const SubtitleClip& y = clips[b];
        if (x.startMs != y.startMs)
            return x.startMs < y.startMs;
        if (x.endMs != y.endMs)
            return x.endMs < y.endMs;
        // The keys were proven unique above, so this last step gives one definite order for clips
        // with the same span.
        return clipKeys[a] < clipKeys[b];
    });

    SubtitleDocument result;
    result.version = 1;
    result.tracks = tracks;
    result.linkTiming = linkTiming;
    result.importedCueIDs = importedCueIDs;
    result.clips.reserve(clips.size());
    for (const std::size_t i : order)
        result.clips.push_back(clips[i]);
    return result;
}

// The clip's own style wins as a whole, not field by field; next comes the first track with a
// matching id, and a clip without a track gets the default style.
SubtitleStyle SubtitleDocument::style(const SubtitleClip& clip) const {
    if (clip.style)
        return *clip.style;
    for (const auto& track : tracks) {
        if (text::equal(track.id, clip.trackID))
            return track.style;
    }
    return SubtitleStyle();
}

// Returns copies of the clips to draw, ordered by track position, then start, then id. Without
// trackIDs every track that is not hidden counts; with them a track must be listed and not hidden.
std::vector<SubtitleClip> SubtitleDocument::renderClips(const std::optional<CanonicalStringSet>& trackIDs) const {
    const auto order = trackOrder(tracks);
    std::unordered_set<std::string> visible;
    for (const auto& track : tracks) {
        if (!track.hidden && (!trackIDs || trackIDs->contains(track.id)))
            visible.insert(text::canonicalKey(track.id));
    }
    if (visible.empty())
        return {};

    // Holds pointers into clips, which stay valid because this const method does not change the
    // vector. The id key is computed once here so the sort does not have to normalise text at each
    // comparison.
    struct Kept {
        const SubtitleClip* clip;
        std::size_t trackPosition;
        std::string idKey;
    };
    std::vector<Kept> kept;
    for (const auto& clip : clips) {
        std::string trackKey = text::canonicalKey(clip.trackID);
        if (!visible.contains(trackKey) || text::isBlank(clip.text))
            continue;
        // at() cannot throw here: visible and order are both built from the same tracks, so each
        // visible key has a position.
        kept.push_back(Kept{&clip, order.at(trackKey), text::canonicalKey(clip.id)});
    }
    std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
        if (a.trackPosition != b.trackPosition)
            return a.trackPosition < b.trackPosition;
        if (a.clip->startMs != b.clip->startMs)
            return a.clip->startMs < b.clip->startMs;
        return a.idKey < b.idKey;
    });
    std::vector<SubtitleClip> result;
    result.reserve(kept.size());
    for (const auto& entry : kept)
        result.push_back(*entry.clip);
    return result;
}

// The cues are passed on in track order, not by time, with preservingOrder set.
std::vector<SubtitleCue> SubtitleDocument::softCues(const std::optional<CanonicalStringSet>& trackIDs) const {
    std::vector<SubtitleCue> cues;
    for (const auto& clip : renderClips(trackIDs))
        cues.push_back(clip.cue());
    return SubtitleFiles::softTrack(cues, true);
}

// Flattens the shown clips into cues that do not overlap. The timeline is cut wherever a clip
// starts or ends, and each piece that has clips becomes one cue with the joined source and
// translation texts.
std::vector<SubtitleCue> SubtitleDocument::playbackCues() const {
    std::unordered_map<std::string, SubtitleTrackRole> roles;
    for (const auto& track : tracks)
        roles.try_emplace(text::canonicalKey(track.id), track.role);

    std::vector<SubtitleCue> layer;
    for (auto& clip : renderClips()) {
        // Clips on custom tracks count as originals; only the translation role fills the other
        // field.
        const auto role = roles.find(text::canonicalKey(clip.trackID));
        const bool isTranslation = role != roles.end() && role->second == SubtitleTrackRole::translation;
        SubtitleCue cue{std::move(clip.id), clip.startMs, clip.endMs, std::string(), std::string()};
        (isTranslation ? cue.translation : cue.original) = std::move(clip.text);
        layer.push_back(std::move(cue));
    }
    // The index answers with positions in layer, and the loop below keeps pointers to its strings,
    // so layer must not change from here on. Building the index throws invalidSubtitles above its
    // cue limit.
    const SubtitleIntervalIndex index(layer);

    std::vector<std::int64_t> boundaries;
    boundaries.reserve(layer.size() * 2);
    for (const auto& cue : layer) {
        boundaries.push_back(cue.startMs);
        boundaries.push_back(cue.endMs);
    }
    // Clips at 0-1000 and 500-1500 give the boundaries 0, 500, 1000 and 1500, hence three pieces,
    // the middle one with both texts. Removing duplicates prevents pieces of zero length.
    std::sort(boundaries.begin(), boundaries.end());
    boundaries.erase(std::unique(boundaries.begin(), boundaries.end()), boundaries.end());

    std::vector<SubtitleCue> result;
    std::vector<const std::string*> originals;
    std::vector<const std::string*> translations;
    // Writing the test as k + 1 < size keeps an empty list from wrapping around, as size() - 1
    // would.
    for (std::size_t k = 0; k + 1 < boundaries.size(); ++k) {
        const std::int64_t a = boundaries[k];
        // No clip starts or ends inside a piece, so the clips covering its first millisecond cover
        // all of it.
        std::vector<std::size_t> covering = index.visible(a, a + 1);
        if (covering.empty())
            continue;
        // The index orders its results by start time. Sorting the positions restores the order of
        // renderClips, so lines stack by track and do not swap places from one piece to the next.
        std::sort(covering.begin(), covering.end());
        originals.clear();
        translations.clear();
        for (const std::size_t position : covering) {
            originals.push_back(&layer[position].original);
            translations.push_back(&layer[position].translation);
        }
        // The start time makes the id unique within the result, since each boundary begins at most
        // one piece; a piece starting at 500 becomes "edited:500".
        result.push_back(SubtitleCue{"edited:" + std::to_string(a), a, boundaries[k + 1], joinedLines(originals),
                                     joinedLines(translations)});
    }
    return result;
}

// Builds a fresh document with a source and a translation track from bilingual cues. The cues are
// not validated here. A track that should not show is hidden but still gets its clips, so it can
// be switched on later.
SubtitleDocument SubtitleDocument::migrating(const std::vector<SubtitleCue>& cues, const SubtitleStyle& style,
                                             const std::unordered_map<std::string, SubtitleStyle>& overrides,
                                             const std::string& sourceName, const std::string& translationName,
                                             const std::optional<std::string>& sourceLanguage,
                                             const std::optional<std::string>& targetLanguage, bool showSource,
                                             bool showTranslation) {
    // Overrides keyed canonically; of two canonically equal keys the byte-wise smaller one wins, so the
    // outcome does not depend on the map's iteration order.
    std::unordered_map<std::string, std::pair<const std::string*, const SubtitleStyle*>> overrideByKey;
    for (const auto& [id, overrideStyle] : overrides) {
        auto [it, added] = overrideByKey.try_emplace(text::canonicalKey(id), &id, &overrideStyle);
        if (!added && id < *it->second.first)
            it->second = {&id, &overrideStyle};
    }

    // Each track draws one language, so bilingual is switched off in both looks, and the source is
    // lifted so that the two lines do not share a position.
    SubtitleStyle sourceLook = style;
    sourceLook.bilingual = false;
    sourceLook.positionY = liftedPositionY(style);
    SubtitleStyle translationLook = style;
    translationLook.bilingual = false;

    SubtitleTrack source("source", sourceName, sourceLanguage, SubtitleTrackRole::source, sourceLook);
    source.hidden = !showSource;
    SubtitleTrack translation("translation", translationName, targetLanguage, SubtitleTrackRole::translation,
                              translationLook);
    translation.hidden = !showTranslation;

    SubtitleDocument document;
    document.version = 1;
    document.linkTiming = true;
    // Every cue id is recorded, even for a cue with no text at all, so that reconcile knows which
    // cues it has already seen.
    for (const auto& cue : cues)
        document.importedCueIDs.insert(cue.id);

    for (const auto& cue : cues) {
        const auto found = overrideByKey.find(text::canonicalKey(cue.id));
        const SubtitleStyle* overrideStyle = found == overrideByKey.end() ? nullptr : found->second.second;
        for (const SubtitleTrack* track : {&source, &translation}) {
            const std::string& text = roleText(cue, track->role);
            // A cue with only one of the two texts yields a single clip, so no empty clips are
            // stored.
            if (text.empty())
                continue;
            SubtitleClip clip;
            // The track prefix keeps the two clips of one cue apart: cue "c1" becomes "source:c1"
            // and "translation:c1".
            clip.id = track->id + ":" + cue.id;
            clip.trackID = track->id;
            clip.startMs = cue.startMs;
            clip.endMs = cue.endMs;
            clip.text = text;
            // An override gets the same treatment as the track look, lifted from its own position.
            // Without one the clip has no style and follows its track.
            if (overrideStyle) {
                SubtitleStyle look = *overrideStyle;
                look.bilingual = false;
                if (track->role == SubtitleTrackRole::source)
                    look.positionY = liftedPositionY(*overrideStyle);
                clip.style = std::move(look);
            }
            clip.pairID = cue.id;
            clip.sourceCueID = cue.id;
            document.clips.push_back(std::move(clip));
        }
    }
    // The loop above reads both tracks through pointers, so they are moved into the document only
    // after it ends.
    document.tracks.push_back(std::move(source));
    document.tracks.push_back(std::move(translation));
    return document;
}

// Merges a newer cue list into an edited document. A clip value that still equals the one in
// previous counts as untouched and takes the incoming value; a value that differs is the user's
// and stays. Clips whose cue is missing from incoming are kept, and clips without a sourceCueID
// are left alone.
void SubtitleDocument::reconcile(const std::vector<SubtitleCue>& previous, const std::vector<SubtitleCue>& incoming) {
    // With repeated identifiers in `previous` the first cue wins.
    std::unordered_map<std::string, const SubtitleCue*> previousByID;
    previousByID.reserve(previous.size());
    for (const auto& cue : previous)
        previousByID.try_emplace(text::canonicalKey(cue.id), &cue);

    // Pointers into tracks stay valid because only clips and importedCueIDs change below. Custom
    // tracks have no matching text in a cue, so they are left out.
    std::vector<const SubtitleTrack*> editable;
    for (const auto& track : tracks) {
        if (track.role == SubtitleTrackRole::source || track.role == SubtitleTrackRole::translation)
            editable.push_back(&track);
    }

    std::unordered_map<std::string, std::size_t> clipByKey;
    // Indices are stored instead of pointers, because clips grows in the loop below and may
    // reallocate. If two clips share a track and source cue, the later one is the one updated.
    for (std::size_t i = 0; i < clips.size(); ++i) {
        if (clips[i].sourceCueID)
            clipByKey[text::canonicalKey(clips[i].trackID + ":" + *clips[i].sourceCueID)] = i;
    }

    for (const auto& cue : incoming) {
        const auto before = previousByID.find(text::canonicalKey(cue.id));
        const SubtitleCue* previousCue = before == previousByID.end() ? nullptr : before->second;
        for (const SubtitleTrack* track : editable) {
            const std::string& newText = roleText(cue, track->role);
            // Must be built exactly like the keys in clipByKey: track id, colon, cue id, then the
            // canonical form of the whole.
            std::string key = text::canonicalKey(track->id + ":" + cue.id);
            const auto mapped = clipByKey.find(key);
            if (mapped != clipByKey.end() && previousCue) {
                SubtitleClip& clip = clips[mapped->second];
                // Text and timing are judged separately. If previous had "Hi" at 0-1000 and the
                // clip now reads "Hi" at 0-1200, it takes the new text but keeps its own times.
                if (text::equal(clip.text, roleText(*previousCue, track->role)))
                    clip.text = newText;
                // Both ends must be unchanged: moving just one of them marks the whole timing as
                // edited, so a new start is never mixed with an edited end.
                if (clip.startMs == previousCue->startMs && clip.endMs == previousCue->endMs) {
                    clip.startMs = cue.startMs;
                    clip.endMs = cue.endMs;
                }
                continue;
            }
            if (newText.empty())
                continue;
            const bool neverImported = !importedCueIDs.contains(cue.id);
            // Covers a cue that was imported without text on this track, for instance when its
            // translation arrives later.
            const bool newOnTrack = previousCue && roleText(*previousCue, track->role).empty();
            // A cue that was imported with text but has no clip now had its clip removed, so it is
            // not created again.
            if (!neverImported && !newOnTrack)
                continue;
            // The size before push_back is the index the new clip will get. Recording it lets a
            // repeated id in incoming find this clip.
            clipByKey[std::move(key)] = clips.size();
            SubtitleClip clip;
            // A random id, unlike the derived ones in migrating, cannot clash with a clip that
            // still carries the derived id but has moved to another track.
            clip.id = base::Uuid::random().toString();
            clip.trackID = track->id;
            clip.startMs = cue.startMs;
            clip.endMs = cue.endMs;
            clip.text = newText;
            clip.pairID = cue.id;
            clip.sourceCueID = cue.id;
            clips.push_back(std::move(clip));
        }
        // Recorded only after both tracks are handled: doing it earlier would make neverImported
        // false and suppress the clips of a new cue.
        importedCueIDs.insert(cue.id);
    }
}

} // namespace media
