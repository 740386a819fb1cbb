/*
 * Converts between the project's subtitle documents and the editor's tracks, clips, styles and
 * edits, and turns editor errors into ones the app can show. Towards the editor, ids must be
 * unique and styles are brought into range. Towards the project, nextDocument either rebuilds the
 * clip list from the presentation or, when the changes leave every clip in its place, rewrites
 * just the changed positions. stepInPlace is the narrower and cheaper route, which works only with
 * a reusable retired document. Both in-place routes depend on clips being sorted by start, end and
 * id.
 */
#include "app/library/KivoEditorBridge.h"

#include "app/api/KivoFailure.h"
#include "app/editor-kit/NativeBindings.h"

#include <QCoreApplication>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kivo::library::KivoEditorBridge {

namespace {

using editor::EditorJSON;

// Digits are six upper-case hex digits without "#", because both lookups compare them with
// upper-cased text.
struct NamedColor {
    std::string_view name;
    std::string_view digits;
};

// Towards the editor: every name the project may store.
constexpr std::array<NamedColor, 8> editorColorNames{{
    {"WHITE", "FFFFFF"}, {"BLACK", "121212"}, {"YELLOW", "FFDF59"}, {"CYAN", "59DEF4"},
    {"ORANGE", "FFA31A"}, {"RED", "FF0000"}, {"GREEN", "00FF00"}, {"BLUE", "0000FF"},
}};

// Towards the project: only these four come back as names.
constexpr std::array<NamedColor, 4> projectColorNames{{
    {"white", "FFFFFF"}, {"yellow", "FFDF59"}, {"cyan", "59DEF4"}, {"black", "121212"},
}};

// Changes ASCII letters only, so the result does not depend on the locale and other UTF-8 bytes
// pass through untouched.
std::string upperASCII(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

bool isSixHexDigits(std::string_view text) {
    return text.size() == 6 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
           });
}

// `value` when finite, clamped; `fallback` otherwise.
double clampedOr(double value, double low, double high, double fallback) {
    // std::clamp would hand NaN straight back. Infinity also takes the fallback here and not the
    // nearest bound.
    if (!std::isfinite(value))
        return fallback;
    return std::clamp(value, low, high);
}

// Guards the conversions into maps, where emplace would silently drop the second entry with an id.
// Tracks and clips are checked separately, so a track and a clip may share an id.
void requireUniqueIDs(const media::SubtitleDocument& document) {
    std::unordered_set<std::string_view> seen;
    seen.reserve(std::max(document.tracks.size(), document.clips.size()));
    for (const auto& track : document.tracks) {
        if (!seen.insert(track.id).second)
            throw EditorBridgeError("Two subtitle tracks share the id \"" + track.id + "\".");
    }
    seen.clear();
    for (const auto& clip : document.clips) {
        if (!seen.insert(clip.id).second)
            throw EditorBridgeError("Two subtitle clips share the id \"" + clip.id + "\".");
    }
}

media::SubtitleTrack subtitleTrack(const std::string& id, const editor::EditorTrack& track) {
    media::SubtitleTrack out;
    out.id = id;
    out.name = track.name;
    out.language = track.language;
    out.role = trackRole(track.role);
    out.hidden = track.hidden;
    out.locked = track.locked;
    out.style = subtitleStyle(track.style);
    return out;
}

// With unique ids this leaves no ties, so equal contents always sort the same way. stepInPlace
// searches by the same three keys; the two orders must be changed together.
bool byTiming(const media::SubtitleClip& a, const media::SubtitleClip& b) {
    if (a.startMs != b.startMs)
        return a.startMs < b.startMs;
    if (a.endMs != b.endMs)
        return a.endMs < b.endMs;
    return a.id < b.id; // byte order of UTF-8 is code point order
}

std::vector<media::SubtitleClip> fullClips(const editor::EditorPresentation& presentation) {
    std::vector<media::SubtitleClip> clips;
    clips.reserve(presentation.clips.size());
    for (const auto& [id, clip] : presentation.clips)
        clips.push_back(subtitleClip(clip));
    // The presentation's map runs in id order, so the timing order has to be made here.
    std::sort(clips.begin(), clips.end(), byTiming);
    return clips;
}

// The order list decides membership as well as sequence: a track missing from it is left out, and
// a listed id without a track is skipped.
std::vector<media::SubtitleTrack> subtitleTracks(const editor::EditorPresentation& presentation) {
    std::vector<media::SubtitleTrack> tracks;
    tracks.reserve(presentation.trackOrder.size());
    std::unordered_set<std::string_view> placed;
    for (const auto& id : presentation.trackOrder) {
        auto track = presentation.tracks.find(id);
        // An id listed twice is placed once: a document holds each track once.
        if (track == presentation.tracks.end() || !placed.insert(id).second)
            continue;
        tracks.push_back(subtitleTrack(id, track->second));
    }
    return tracks;
}

// Whether the previous list matches the presentation one to one: every id among the presentation's, none
// twice (the sizes being equal). The presentation's ids go into one flat open-addressing table of their
// hashes, which stays small and contiguous; a node-based hash set or a tree search per clip costs several
// times more on a large document.
bool matchesOneToOne(const editor::EditorPresentation& presentation,
                     const media::SubtitleDocument& previous) {
    // The slots point at the keys of the presentation's map, which must stay unchanged while the
    // table is in use.
    struct Slot {
        const std::string* id = nullptr;
        std::size_t hash = 0;
        bool matched = false;
    };
    const std::hash<std::string_view> hash;
    std::size_t capacity = 16;
    // Keeps the table at most half full, so a probe always ends at an empty slot. The capacity
    // stays a power of two so the mask can replace a modulo: 100 clips need 200 slots and get 256,
    // with mask 255.
    while (capacity < presentation.clips.size() * 2)
        capacity *= 2;
    const std::size_t mask = capacity - 1;
    std::vector<Slot> table(capacity);
    for (const auto& entry : presentation.clips) {
        const std::size_t h = hash(entry.first);
        std::size_t at = h & mask;
        while (table[at].id)
            at = (at + 1) & mask;
        table[at] = Slot{&entry.first, h, false};
    }
    for (const auto& clip : previous.clips) {
        const std::size_t h = hash(clip.id);
        std::size_t at = h & mask;
        // The stored hash is compared first, so strings are compared only when the hashes agree.
        while (table[at].id && (table[at].hash != h || *table[at].id != clip.id))
            at = (at + 1) & mask;
        // An empty slot means the id is unknown to the presentation, a matched one that it came up
        // before. Since the caller has checked that the sizes are equal, passing both tests for
        // every clip leaves no presentation clip unmatched.
        if (!table[at].id || table[at].matched)
            return false;
        table[at].matched = true;
    }
    return true;
}

// The changed clips with their positions in the previous list, or nothing when one of them is not there or
// moved (then only the full conversion gives the right order).
std::optional<std::vector<std::pair<std::size_t, media::SubtitleClip>>>
changedInPlace(const media::SubtitleDocument& previous, const editor::EditorChanges& changes) {
    std::vector<std::pair<std::size_t, media::SubtitleClip>> replaced;
    replaced.reserve(changes.clips.size());
    // Stops as soon as every changed clip has been found, so the rest of the list is not looked
    // up.
    for (std::size_t i = 0; i < previous.clips.size() && replaced.size() < changes.clips.size(); ++i) {
        const auto& clip = previous.clips[i];
        const auto changed = changes.clips.find(clip.id);
        if (changed == changes.clips.end())
            continue;
        media::SubtitleClip next = subtitleClip(changed->second);
        // Start and end are the sort keys before the id, and the id is the same here, so equal
        // timing means the clip keeps its position.
        if (next.startMs != clip.startMs || next.endMs != clip.endMs)
            return std::nullopt;
        replaced.emplace_back(i, std::move(next));
    }
    // Fewer hits than changes means that a changed clip is new to the list and has no position to
    // be written to.
    if (replaced.size() != changes.clips.size())
        return std::nullopt;
    return replaced;
}

// `retired` brought level with `previous`: only at the positions where it is stale when those are known,
// else every clip assigned over the retired ones (whose strings keep their memory).
void level(media::SubtitleDocument& retired, const std::optional<std::vector<std::size_t>>& stale,
           const media::SubtitleDocument& previous) {
    // The stale list is taken at its word: it must name every position where the two documents
    // differ, as only its size and range can be checked here. With 1000 clips and stale positions
    // 3 and 7, two clips are assigned instead of 1000.
    const std::size_t size = previous.clips.size();
    const bool known = stale && retired.clips.size() == size &&
                       std::all_of(stale->begin(), stale->end(), [size](std::size_t i) { return i < size; });
    if (known) {
        for (const std::size_t i : *stale)
            retired.clips[i] = previous.clips[i];
    } else {
        retired.clips = previous.clips;
    }
}

QString localized(const char* english) {
    return QCoreApplication::translate("KivoEditorBridge", english);
}

} // namespace

// Missing values get defaults, and numbers are brought into the editor's ranges, so a style may
// come back from the editor different from how it was stored.
editor::EditorStyle editorStyle(const media::SubtitleStyle& style) {
    editor::EditorStyle out;
    out.fontSize = clampedOr(style.fontSize, 18, 120, 52);
    out.positionX = clampedOr(style.positionX.value_or(0.5), 0.05, 0.95, 0.5);
    // Without a position of its own, the text is placed by its bottom margin, measured from the
    // other edge: a margin of 0.1 gives 0.9, while 0 gives 1 and is clamped to 0.97.
    out.positionY = clampedOr(style.positionY.value_or(1 - style.bottomMargin), 0.08, 0.97, 0.9);
    out.textColor = editorTextColor(style.textColor);
    char outline[16];
    // Padded with zeros to six digits, so 0xFF becomes "0000FF".
    std::snprintf(outline, sizeof outline, "%06X", style.outlineRGB());
    out.outlineColor = outline;
    out.outlineWidth = clampedOr(style.outlineWidth.value_or(2), 0, 6, 2);
    out.darkBackground = style.darkBackground;
    out.fontFamily = style.fontFamily;
    out.bold = style.bold.value_or(true);
    return out;
}

// Accepts a name or six hex digits in either case, with any "#" at the ends removed. "#ffdf59"
// gives "FFDF59" and "cyan" gives "59DEF4"; text that is neither, such as "#abc", gives white, as
// does no color.
std::string editorTextColor(const std::optional<std::string>& color) {
    std::string_view text = color ? std::string_view(*color) : std::string_view("white");
    while (!text.empty() && text.front() == '#')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == '#')
        text.remove_suffix(1);
    const std::string upper = upperASCII(text);
    if (isSixHexDigits(upper))
        return upper;
    for (const auto& named : editorColorNames) {
        if (upper == named.name)
            return std::string(named.digits);
    }
    return "FFFFFF";
}

// Not an exact inverse of editorStyle: the bilingual flag always comes back false, and optional
// fields such as the outline width are always filled in.
media::SubtitleStyle subtitleStyle(const editor::EditorStyle& style) {
    media::SubtitleStyle out;
    out.fontSize = style.fontSize;
    // Derived from the same value as positionY below, so the two agree: a position of 0.9 gives a
    // margin of 0.1.
    out.bottomMargin = 1 - style.positionY;
    out.bilingual = false;
    out.darkBackground = style.darkBackground;
    const std::string upper = upperASCII(style.textColor);
    // The fallback for colors without a project name keeps the case it came in. "ffdf59" matches
    // and becomes "yellow", while "ff0000" becomes "#ff0000", as red is a name only towards the
    // editor.
    out.textColor = "#" + style.textColor;
    for (const auto& named : projectColorNames) {
        if (upper == named.digits) {
            out.textColor = std::string(named.name);
            break;
        }
    }
    out.outlineWidth = style.outlineWidth;
    out.outlineColor = style.outlineColor;
    out.positionX = style.positionX;
    out.positionY = style.positionY;
    out.fontFamily = style.fontFamily;
    out.bold = style.bold;
    return out;
}

const char* roleText(media::SubtitleTrackRole role) noexcept {
    switch (role) {
    case media::SubtitleTrackRole::source:
        return "source";
    case media::SubtitleTrackRole::translation:
        return "translation";
    case media::SubtitleTrackRole::custom:
        break;
    }
    return "custom";
}

// Text other than the two known roles becomes custom, and roleText then writes it as "custom", so
// the original word is not kept.
media::SubtitleTrackRole trackRole(const std::string& text) noexcept {
    if (text == "source")
        return media::SubtitleTrackRole::source;
    if (text == "translation")
        return media::SubtitleTrackRole::translation;
    return media::SubtitleTrackRole::custom;
}

media::SubtitleClip subtitleClip(const editor::EditorRenderedClip& clip) {
    media::SubtitleClip out;
    out.id = clip.id;
    out.trackID = clip.trackId;
    out.startMs = clip.range.startMs;
    out.endMs = clip.range.endMs;
    out.text = clip.text;
    // Left unset without an override, so the project can tell a clip with its own style from one
    // without.
    if (clip.styleOverride)
        out.style = subtitleStyle(*clip.styleOverride);
    out.pairID = clip.timingGroup;
    return out;
}

media::SubtitleDocument subtitleDocument(const editor::EditorPresentation& presentation,
                                         const media::SubtitleDocument* previous,
                                         const std::optional<std::string>& previousRevision,
                                         const editor::EditorChanges* changes) {
    // Passing false makes nextDocument check the previous list itself, and with no retired
    // document the result is always newly made. Nobody else holds it, so its contents can be moved
    // out.
    DocumentStep step = nextDocument(presentation, previous, previousRevision, changes, false, {});
    return std::move(*step.document);
}

DocumentStep nextDocument(const editor::EditorPresentation& presentation,
                          const media::SubtitleDocument* previous,
                          const std::optional<std::string>& previousRevision,
                          const editor::EditorChanges* changes, bool converted, RetiredDocument retired) {
    // The in-place route needs changes that lead from exactly the previous document's revision to
    // this presentation's, with no clip deleted and the same clip count. A different revision
    // could hide edits that the changes do not list.
    const bool fits = previous && changes && previousRevision && changes->fromRevision == *previousRevision &&
                      changes->toRevision == presentation.revision && changes->deletedClipIds.empty() &&
                      previous->clips.size() == presentation.clips.size();
    std::optional<std::vector<std::pair<std::size_t, media::SubtitleClip>>> replaced;
    // `converted` is the caller's word that the previous list already matches the presentation one
    // to one; it skips that check, which visits every clip. A wrong value would carry stray clips
    // into the result.
    if (fits && (converted || matchesOneToOne(presentation, *previous)))
        replaced = changedInPlace(*previous, *changes);

    DocumentStep step;
    // On this route step.changed stays unset, which tells the caller that no list of changed
    // positions is known.
    if (!replaced) {
        step.document = std::make_shared<media::SubtitleDocument>();
        step.document->clips = fullClips(presentation);
    } else {
        // The retired document is written only when nobody else can read it any more.
        const bool reusable = retired.document && retired.document.use_count() == 1;
        std::atomic_thread_fence(std::memory_order_acquire);
        if (reusable) {
            step.document = std::move(retired.document);
            level(*step.document, retired.stale, *previous);
            // A retired document can still carry ids from its earlier use, while a newly made one
            // starts with the default.
            step.document->importedCueIDs = {};
        } else {
            step.document = std::make_shared<media::SubtitleDocument>();
            step.document->clips = previous->clips;
        }
        step.changed.emplace();
        step.changed->reserve(replaced->size());
        // Replacing a clip does not shift the others, so the positions found in the previous list
        // hold throughout the loop.
        for (auto& [at, clip] : *replaced) {
            step.document->clips[at] = std::move(clip);
            step.changed->push_back(at);
        }
    }
    step.document->version = 1;
    step.document->linkTiming = presentation.linkTiming;
    // Tracks are rebuilt on both routes, because the comparison above looks at clips only.
    step.document->tracks = subtitleTracks(presentation);
    return step;
}

// Looks up each changed clip by binary search instead of walking the whole list. The previous
// clips must be in byTiming order and must match the presentation at previousRevision; neither is
// checked here. Every refusal comes before `retired` is touched, so the caller can still pass it
// on to nextDocument.
std::optional<DocumentStep> stepInPlace(const editor::EditorPresentation& presentation,
                                        const media::SubtitleDocument& previous,
                                        const std::string& previousRevision, const editor::EditorChanges& changes,
                                        RetiredDocument& retired) {
    const std::size_t size = previous.clips.size();
    if (changes.fromRevision != previousRevision || changes.toRevision != presentation.revision ||
        !changes.deletedClipIds.empty() || presentation.clips.size() != size)
        return std::nullopt;
    // Unlike nextDocument, this demands a known stale list, since without one every clip would
    // have to be copied. Another holder of the retired document also rules it out, as its clips
    // are overwritten.
    const bool reusable = retired.document && retired.document.use_count() == 1 && retired.stale &&
                          retired.document->clips.size() == size &&
                          std::all_of(retired.stale->begin(), retired.stale->end(),
                                      [size](std::size_t i) { return i < size; });
    if (!reusable)
        return std::nullopt;
    // A clip found at its new timing did not move; one that moved is not found there.
    std::vector<std::pair<std::size_t, media::SubtitleClip>> replaced;
    replaced.reserve(changes.clips.size());
    for (const auto& [id, changed] : changes.clips) {
        // Finds the first clip not ordered before the changed one. With clips starting at 0, 1000
        // and 2000, moving the second to 1500 makes the search land on the third, whose id
        // differs, so the step is refused.
        const auto at = std::lower_bound(previous.clips.begin(), previous.clips.end(), changed,
                                         [](const media::SubtitleClip& clip, const editor::EditorRenderedClip& key) {
                                             if (clip.startMs != key.range.startMs)
                                                 return clip.startMs < key.range.startMs;
                                             if (clip.endMs != key.range.endMs)
                                                 return clip.endMs < key.range.endMs;
                                             return clip.id < key.id;
                                         });
        if (at == previous.clips.end() || at->id != id || at->startMs != changed.range.startMs ||
            at->endMs != changed.range.endMs)
            return std::nullopt;
        replaced.emplace_back(static_cast<std::size_t>(at - previous.clips.begin()), subtitleClip(changed));
    }
    // Pairs with the release of the last other holder, whose reads then happen before the writes here.
    std::atomic_thread_fence(std::memory_order_acquire);
    DocumentStep step;
    // From here on `retired` is used up: its document moves into the step, and its stale list is
    // cleared once level has read it.
    step.document = std::move(retired.document);
    level(*step.document, retired.stale, previous);
    retired.stale.reset();
    step.changed.emplace();
    step.changed->reserve(replaced.size());
    for (auto& [at, clip] : replaced) {
        // Must follow level, which would otherwise put the previous clip back wherever a changed
        // position is also stale.
        step.document->clips[at] = std::move(clip);
        step.changed->push_back(at);
    }
    step.document->version = 1;
    step.document->linkTiming = presentation.linkTiming;
    step.document->tracks = subtitleTracks(presentation);
    step.document->importedCueIDs = {};
    return step;
}

std::map<std::string, editor::EditorTrack> editorTracks(const media::SubtitleDocument& document) {
    // Checks clips as well as tracks, so a document with a repeated clip id fails here even though
    // only its tracks are converted.
    requireUniqueIDs(document);
    std::map<std::string, editor::EditorTrack> tracks;
    for (const auto& track : document.tracks) {
        tracks.emplace(track.id, editor::EditorTrack(track.name, track.language, roleText(track.role), track.hidden,
                                                     track.locked, editorStyle(track.style)));
    }
    return tracks;
}

std::map<std::string, editor::EditorClip> editorClips(const media::SubtitleDocument& document) {
    requireUniqueIDs(document);
    std::map<std::string, editor::EditorClip> clips;
    for (const auto& clip : document.clips) {
        std::optional<editor::EditorStyle> style;
        if (clip.style)
            style = editorStyle(*clip.style);
        // The clip's text and time range become manual content, and its pair id becomes the timing
        // group that subtitleClip reads back.
        clips.emplace(clip.id,
                      editor::EditorClip(clip.trackID,
                                         editor::EditorContent::manual(clip.text, {clip.startMs, clip.endMs}),
                                         std::move(style), clip.pairID));
    }
    return clips;
}

// Builds a complete editor document for a project; the project id serves as both the document's id
// and its media's id.
editor::EditorDocument editorDocument(const base::Uuid& projectID, const std::string& name,
                                      const std::string& relativePath, const std::string& fingerprint,
                                      std::int64_t durationMs, const media::SubtitleDocument& subtitles) {
    requireUniqueIDs(subtitles);
    const std::string id = projectID.toString();
    editor::EditorDocument document(id, name, editor::EditorMedia(id, relativePath, fingerprint, durationMs));
    document.tracks = editorTracks(subtitles);
    document.trackOrder.reserve(subtitles.tracks.size());
    // The track map is sorted by id, so the sequence of the subtitle document survives only in
    // this list.
    for (const auto& track : subtitles.tracks)
        document.trackOrder.push_back(track.id);
    document.clips = editorClips(subtitles);
    document.linkTiming = subtitles.linkTiming;
    return document;
}

// Builds one edit that carries the full set of tracks, their order and all clips, not a difference
// from the current state.
editor::EditorEdit replaceSubtitles(const media::SubtitleDocument& document) {
    requireUniqueIDs(document);
    std::vector<std::string> order;
    order.reserve(document.tracks.size());
    for (const auto& track : document.tracks)
        order.push_back(track.id);
    // Converted in this order; the first failure ends the operation before any edit exists.
    EditorJSON tracks = EditorJSON::value(editorTracks(document));
    EditorJSON trackOrder = EditorJSON::value(order);
    EditorJSON clips = EditorJSON::value(editorClips(document));
    EditorJSON::Object fields;
    fields.emplace("tracks", std::move(tracks));
    fields.emplace("order", std::move(trackOrder));
    fields.emplace("clips", std::move(clips));
    return editor::EditorEdit("replaceSubtitles", std::move(fields));
}

// Maps editor failures to the app's own errors. No error stays none, and an exception that is
// neither a cancellation nor an editor error is returned as it came.
std::exception_ptr userFailure(std::exception_ptr error) {
    if (!error)
        return error;
    try {
        std::rethrow_exception(error);
    } catch (const base::Cancelled&) {
        return std::make_exception_ptr(base::Cancelled());
    } catch (const editor::EditorError& failure) {
        const std::string& code = failure.code();
        // A closed editor counts as a cancellation, so callers need to handle only one type for
        // both.
        if (code == "cancelled" || code == "closed")
            return std::make_exception_ptr(base::Cancelled());
        // The three kinds of conflict become one failure code, so callers cannot tell them apart
        // afterwards.
        if (code == "revision_conflict" || code == "metadata_conflict" || code == "history_conflict")
            return std::make_exception_ptr(api::KivoFailure("subtitle_edit_conflict", 0));
        if (code == "unsupported_format")
            return std::make_exception_ptr(EditorUserFailure(localized("Update the app to open this project.")));
        if (code == "track_locked")
            return std::make_exception_ptr(
                EditorUserFailure(localized("Unlock the linked subtitle track before editing.")));
        if (code == "resource_limit")
            return std::make_exception_ptr(EditorUserFailure(localized("This project has reached the editing limit.")));
        // Editor codes not handled above end up here, so a new code is reported as a storage
        // failure until it gets a case of its own.
        return std::make_exception_ptr(api::KivoFailure("storage_failed", 0));
    } catch (...) {
        return error;
    }
}

} // namespace kivo::library::KivoEditorBridge
