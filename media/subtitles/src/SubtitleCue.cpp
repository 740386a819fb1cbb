/*
 * Joins, compares and converts single subtitle cues. Both JSON flavours go through one decoding
 * template, and the free to_json and from_json functions let nlohmann's own conversions reach the
 * same code.
 */
#include "media/subtitles/SubtitleCue.h"

#include "JsonReader.h"
#include "Text.h"

namespace media {

std::string SubtitleCue::bilingual() const {
    if (original.empty())
        return translation;
    // Returning the only non-empty text avoids a stray line break; if both are empty, the result
    // is empty.
    if (translation.empty())
        return original;
    std::string joined;
    joined.reserve(original.size() + 1 + translation.size());
    joined.append(original).append(1, '\n').append(translation);
    return joined;
}

bool operator==(const SubtitleCue& a, const SubtitleCue& b) {
    // The cheap integer comparisons come first, so the text comparisons run only for cues with
    // equal timing.
    return a.startMs == b.startMs && a.endMs == b.endMs && text::equal(a.id, b.id) &&
           text::equal(a.original, b.original) && text::equal(a.translation, b.translation);
}

nlohmann::ordered_json SubtitleCue::toJson() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = id;
    out["startMs"] = startMs;
    out["endMs"] = endMs;
    out["original"] = original;
    out["translation"] = translation;
    return out;
}

namespace {

// Checks shape only: a negative start or an end before the start decodes without error.
template <typename Json>
SubtitleCue decodeCue(const Json& value) {
    const json::ObjectReader<Json> reader(value, "cue");
    SubtitleCue cue;
    cue.id = reader.string("id");
    cue.startMs = reader.integer("startMs");
    cue.endMs = reader.integer("endMs");
    cue.original = reader.string("original");
    cue.translation = reader.string("translation");
    return cue;
}

} // namespace

SubtitleCue SubtitleCue::fromJson(const nlohmann::json& json) { return decodeCue(json); }
SubtitleCue SubtitleCue::fromJson(const nlohmann::ordered_json& json) { return decodeCue(json); }

// Assigning to plain json converts the ordered object, whose keys then end up sorted by name
// instead of in field order.
void to_json(nlohmann::json& json, const SubtitleCue& cue) { json = cue.toJson(); }
void to_json(nlohmann::ordered_json& json, const SubtitleCue& cue) { json = cue.toJson(); }
void from_json(const nlohmann::json& json, SubtitleCue& cue) { cue = SubtitleCue::fromJson(json); }
void from_json(const nlohmann::ordered_json& json, SubtitleCue& cue) { cue = SubtitleCue::fromJson(json); }

} // namespace media
