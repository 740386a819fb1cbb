/*
 * Converts the subtitle track's metadata to and from JSON. The fromJson overloads and from_json
 * hooks, for sorted and ordered JSON alike, end in one decode template, and writing starts from
 * toJson. Only presence and type are checked here; the language code and title are checked when
 * muxing.
 */
#include "media/export/SubtitleMuxMetadata.h"

#include "media/subtitles/SubtitleJsonError.h"

namespace media {

namespace {

// Throws with the key's name when it is absent. The reference points into `json`, which must
// outlive it.
template <typename Json>
const Json& member(const Json& json, const char* key) {
    const auto found = json.find(key);
    if (found == json.end())
        throw SubtitleJsonError(key);
    return *found;
}

// All three members are required, and other keys are ignored. Nothing is converted: 1 for
// initiallyVisible is refused.
template <typename Json>
SubtitleMuxMetadata decode(const Json& json) {
    if (!json.is_object())
        throw SubtitleJsonError("SubtitleMuxMetadata");
    const auto& language = member(json, "languageCode");
    const auto& title = member(json, "title");
    const auto& visible = member(json, "initiallyVisible");
    if (!language.is_string())
        throw SubtitleJsonError("languageCode");
    if (!title.is_string())
        throw SubtitleJsonError("title");
    if (!visible.is_boolean())
        throw SubtitleJsonError("initiallyVisible");
    return {language.template get<std::string>(), title.template get<std::string>(), visible.template get<bool>()};
}

} // namespace

// ordered_json keeps the keys in the order they are added here.
nlohmann::ordered_json SubtitleMuxMetadata::toJson() const {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["languageCode"] = languageCode;
    json["title"] = title;
    json["initiallyVisible"] = initiallyVisible;
    return json;
}

SubtitleMuxMetadata SubtitleMuxMetadata::fromJson(const nlohmann::json& json) { return decode(json); }
SubtitleMuxMetadata SubtitleMuxMetadata::fromJson(const nlohmann::ordered_json& json) { return decode(json); }

// Converting to plain json sorts the keys, so the order of toJson is lost.
void to_json(nlohmann::json& json, const SubtitleMuxMetadata& metadata) { json = nlohmann::json(metadata.toJson()); }
void to_json(nlohmann::ordered_json& json, const SubtitleMuxMetadata& metadata) { json = metadata.toJson(); }
// The assignment happens only after decoding succeeds, so a throw leaves `metadata` unchanged.
void from_json(const nlohmann::json& json, SubtitleMuxMetadata& metadata) {
    metadata = SubtitleMuxMetadata::fromJson(json);
}
void from_json(const nlohmann::ordered_json& json, SubtitleMuxMetadata& metadata) {
    metadata = SubtitleMuxMetadata::fromJson(json);
}

} // namespace media
