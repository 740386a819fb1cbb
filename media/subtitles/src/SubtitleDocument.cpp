/*
 * Converts tracks, clips and whole subtitle documents to and from JSON and compares them for
 * equality. Writing builds ordered JSON from the inside out, with styles inside tracks and clips
 * and those inside the document. Reading follows the same nesting through ObjectReader, so the
 * first missing or mistyped field ends the decode with an exception. Only the shape is checked at
 * this stage; rules that span several items, such as unique ids or clips pointing at existing
 * tracks, are left to SubtitleDocument::validated.
 */
#include "media/subtitles/SubtitleDocument.h"

#include "JsonReader.h"
#include "Text.h"

namespace media {

namespace {

// An absent text differs from a present empty one; two absent texts are equal.
bool optionalTextEqual(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (a.has_value() != b.has_value())
        return false;
    return !a || text::equal(*a, *b);
}

} // namespace

// These strings are the stored form of the role and must match those subtitleTrackRole accepts, or
// written documents could not be read back.
const char* rawValue(SubtitleTrackRole role) noexcept {
    switch (role) {
    case SubtitleTrackRole::source: return "source";
    case SubtitleTrackRole::translation: return "translation";
    case SubtitleTrackRole::custom: return "custom";
    }
    return "custom";
}

// The match is exact and case-sensitive, so "Source" gives nullopt; decodeTrack turns that into an
// error.
std::optional<SubtitleTrackRole> subtitleTrackRole(std::string_view value) noexcept {
    if (value == "source")
        return SubtitleTrackRole::source;
    if (value == "translation")
        return SubtitleTrackRole::translation;
    if (value == "custom")
        return SubtitleTrackRole::custom;
    return std::nullopt;
}

// --- Track ---

SubtitleTrack::SubtitleTrack(std::string id, std::string name, std::optional<std::string> language,
                             SubtitleTrackRole role, SubtitleStyle style)
    : id(std::move(id)), name(std::move(name)), language(std::move(language)), role(role), style(std::move(style)) {}

bool operator==(const SubtitleTrack& a, const SubtitleTrack& b) {
    return text::equal(a.id, b.id) && text::equal(a.name, b.name) && optionalTextEqual(a.language, b.language) &&
           a.role == b.role && a.hidden == b.hidden && a.locked == b.locked && a.style == b.style;
}

nlohmann::ordered_json SubtitleTrack::toJson() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = id;
    out["name"] = name;
    // An absent language leaves the key out instead of writing null; the reader accepts both
    // forms.
    if (language)
        out["language"] = *language;
    out["role"] = rawValue(role);
    out["hidden"] = hidden;
    out["locked"] = locked;
    out["style"] = style.toJson();
    return out;
}

namespace {

// Fields are read in the order they are written, so with several faults the error names the first
// one in that order.
template <typename Json>
SubtitleTrack decodeTrack(const Json& value) {
    const json::ObjectReader<Json> reader(value, "track");
    SubtitleTrack track;
    track.id = reader.string("id");
    track.name = reader.string("name");
    track.language = reader.optionalString("language");
    const auto role = subtitleTrackRole(reader.string("role"));
    if (!role)
        reader.fail(reader.path("role"), "is not a known role");
    track.role = *role;
    track.hidden = reader.boolean("hidden");
    track.locked = reader.boolean("locked");
    // require hands over the raw value, and the style's own reader checks that it is an object
    // with the right keys. The overload follows the JSON flavour of this template.
    track.style = SubtitleStyle::fromJson(reader.require("style"));
    return track;
}

} // namespace

SubtitleTrack SubtitleTrack::fromJson(const nlohmann::json& json) { return decodeTrack(json); }
SubtitleTrack SubtitleTrack::fromJson(const nlohmann::ordered_json& json) { return decodeTrack(json); }

// --- Clip ---

SubtitleCue SubtitleClip::cue() const {
    // The clip's single text goes into the cue's original field and the translation stays empty,
    // whatever the role of the clip's track; SubtitleDocument::playbackCues does its own split by
    // role.
    return SubtitleCue{id, startMs, endMs, text, std::string()};
}

// Every stored field takes part, including pairID and sourceCueID, so clips that look the same on
// screen can still differ.
bool operator==(const SubtitleClip& a, const SubtitleClip& b) {
    return text::equal(a.id, b.id) && text::equal(a.trackID, b.trackID) && a.startMs == b.startMs &&
           a.endMs == b.endMs && text::equal(a.text, b.text) && a.style == b.style &&
           optionalTextEqual(a.pairID, b.pairID) && optionalTextEqual(a.sourceCueID, b.sourceCueID);
}

// The three optional fields at the end are written only when present, so a clip that follows its
// track's style carries no "style" key.
nlohmann::ordered_json SubtitleClip::toJson() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = id;
    out["trackID"] = trackID;
    out["startMs"] = startMs;
    out["endMs"] = endMs;
    out["text"] = text;
    if (style)
        out["style"] = style->toJson();
    if (pairID)
        out["pairID"] = *pairID;
    if (sourceCueID)
        out["sourceCueID"] = *sourceCueID;
    return out;
}

namespace {

// A trackID that names no track is accepted here, because a clip is decoded without sight of the
// tracks.
template <typename Json>
SubtitleClip decodeClip(const Json& value) {
    const json::ObjectReader<Json> reader(value, "clip");
    SubtitleClip clip;
    clip.id = reader.string("id");
    clip.trackID = reader.string("trackID");
    clip.startMs = reader.integer("startMs");
    clip.endMs = reader.integer("endMs");
    clip.text = reader.string("text");
    // A missing or null style leaves the clip without one, so it falls back to its track's style;
    // any other value must be a complete style object.
    if (const Json* style = reader.find("style"))
        clip.style = SubtitleStyle::fromJson(*style);
    clip.pairID = reader.optionalString("pairID");
    clip.sourceCueID = reader.optionalString("sourceCueID");
    return clip;
}

} // namespace

SubtitleClip SubtitleClip::fromJson(const nlohmann::json& json) { return decodeClip(json); }
SubtitleClip SubtitleClip::fromJson(const nlohmann::ordered_json& json) { return decodeClip(json); }

// --- Document ---

SubtitleDocument::SubtitleDocument(std::vector<SubtitleTrack> tracks, std::vector<SubtitleClip> clips,
                                   CanonicalStringSet importedCueIDs)
    : tracks(std::move(tracks)), clips(std::move(clips)), importedCueIDs(std::move(importedCueIDs)) {}

// Tracks and clips compare as sequences, so the same clips in another order make a different
// document. The imported ids compare as a set.
bool operator==(const SubtitleDocument& a, const SubtitleDocument& b) {
    return a.version == b.version && a.tracks == b.tracks && a.clips == b.clips && a.linkTiming == b.linkTiming &&
           a.importedCueIDs == b.importedCueIDs;
}

nlohmann::ordered_json SubtitleDocument::toJson() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["version"] = version;
    // ordered_json keeps its members in a vector, so adding a key can move the earlier ones. This
    // reference must therefore be finished with before "clips" is added, and the same goes for the
    // clip array before "linkTiming".
    auto& trackArray = out["tracks"] = nlohmann::ordered_json::array();
    for (const auto& track : tracks)
        trackArray.push_back(track.toJson());
    auto& clipArray = out["clips"] = nlohmann::ordered_json::array();
    for (const auto& clip : clips)
        clipArray.push_back(clip.toJson());
    out["linkTiming"] = linkTiming;
    auto& idArray = out["importedCueIDs"] = nlohmann::ordered_json::array();
    // members() returns sorted copies, so the output does not depend on insertion order, and
    // moving the strings out leaves the set untouched.
    for (auto& id : importedCueIDs.members())
        idArray.push_back(std::move(id));
    return out;
}

namespace {

// Any whole number is accepted as the version; only validated insists on 1.
template <typename Json>
SubtitleDocument decodeDocument(const Json& value) {
    const json::ObjectReader<Json> reader(value, "document");
    SubtitleDocument document;
    document.version = reader.integer("version");
    for (const auto& track : reader.array("tracks"))
        document.tracks.push_back(SubtitleTrack::fromJson(track));
    for (const auto& clip : reader.array("clips"))
        document.clips.push_back(SubtitleClip::fromJson(clip));
    document.linkTiming = reader.boolean("linkTiming");
    for (const auto& id : reader.array("importedCueIDs")) {
        // Array elements have no key of their own for the reader to look up, so their type is
        // checked by hand and the error names the array.
        if (!id.is_string())
            reader.fail(reader.path("importedCueIDs"), "holds a value that is not a string");
        // Canonically equal ids in the array collapse into one, so a decoded set can be smaller
        // than the stored array.
        document.importedCueIDs.insert(id.template get<std::string>());
    }
    return document;
}

} // namespace

SubtitleDocument SubtitleDocument::fromJson(const nlohmann::json& json) { return decodeDocument(json); }
SubtitleDocument SubtitleDocument::fromJson(const nlohmann::ordered_json& json) { return decodeDocument(json); }

// These overloads are found by nlohmann through the argument's namespace, so json(track) and
// get<SubtitleTrack>() work. They only forward to the members, which keeps one definition of the
// format.
void to_json(nlohmann::json& json, const SubtitleTrack& track) { json = track.toJson(); }
void to_json(nlohmann::ordered_json& json, const SubtitleTrack& track) { json = track.toJson(); }
void from_json(const nlohmann::json& json, SubtitleTrack& track) { track = SubtitleTrack::fromJson(json); }
void from_json(const nlohmann::ordered_json& json, SubtitleTrack& track) { track = SubtitleTrack::fromJson(json); }
void to_json(nlohmann::json& json, const SubtitleClip& clip) { json = clip.toJson(); }
void to_json(nlohmann::ordered_json& json, const SubtitleClip& clip) { json = clip.toJson(); }
void from_json(const nlohmann::json& json, SubtitleClip& clip) { clip = SubtitleClip::fromJson(json); }
void from_json(const nlohmann::ordered_json& json, SubtitleClip& clip) { clip = SubtitleClip::fromJson(json); }
void to_json(nlohmann::json& json, const SubtitleDocument& document) { json = document.toJson(); }
void to_json(nlohmann::ordered_json& json, const SubtitleDocument& document) { json = document.toJson(); }
void from_json(const nlohmann::json& json, SubtitleDocument& document) { document = SubtitleDocument::fromJson(json); }
void from_json(const nlohmann::ordered_json& json, SubtitleDocument& document) {
    document = SubtitleDocument::fromJson(json);
}

} // namespace media
