#include "app/export/ExportSnapshot.h"

#include "app/library/RecordCoding.h"


namespace kivo::exports {

using library::RecordDecodingError;

namespace {

const nlohmann::json& required(const nlohmann::json& json, const char* key) {
    const auto it = json.find(key);
    if (it == json.end())
        throw RecordDecodingError("key_not_found", std::string("No value associated with key \"") + key + "\".");
    if (it->is_null())
        throw RecordDecodingError("value_not_found",
                                  std::string("Expected a value for key \"") + key + "\" but found null instead.");
    return *it;
}

const nlohmann::json* optional(const nlohmann::json& json, const char* key) {
    const auto it = json.find(key);
    return it == json.end() || it->is_null() ? nullptr : &*it;
}

[[noreturn]] void mismatch(const char* key, const char* expected) {
    throw RecordDecodingError("type_mismatch", std::string(key) + ": expected to decode " + expected + ".");
}

std::string text(const nlohmann::json& value, const char* key) {
    if (!value.is_string())
        mismatch(key, "String");
    return value.get<std::string>();
}

base::Uuid uuid(const nlohmann::json& value, const char* key) {
    const auto parsed = base::Uuid::parse(text(value, key));
    if (!parsed)
        throw RecordDecodingError("data_corrupted", std::string(key) + ": attempted to decode UUID from invalid UUID string.");
    return *parsed;
}

// The media types' own readers throw their own error; a stored snapshot reports one decoding error type.
template <typename F>
auto inside(const char* key, F read) {
    try {
        return read();
    } catch (const RecordDecodingError&) {
        throw;
    } catch (const std::exception& error) {
        throw RecordDecodingError("data_corrupted", std::string(key) + ": " + error.what());
    }
}

} // namespace

nlohmann::json ExportSnapshot::toJson() const {
    nlohmann::json json = nlohmann::json::object();
    json["jobID"] = jobID.toString();
    json["projectID"] = projectID.toString();
    json["fingerprint"] = fingerprint;
    json["coreRevision"] = coreRevision;
    nlohmann::json cueArray = nlohmann::json::array();
    for (const auto& cue : cues)
        cueArray.push_back(nlohmann::json(cue));
    json["cues"] = std::move(cueArray);
    json["style"] = nlohmann::json(style);
    nlohmann::json overrideObject = nlohmann::json::object();
    for (const auto& [clipID, clipStyle] : overrides)
        overrideObject[clipID] = nlohmann::json(clipStyle);
    json["overrides"] = std::move(overrideObject);
    if (audioStreamIndex)
        json["audioStreamIndex"] = *audioStreamIndex;
    if (independentLayers)
        json["independentLayers"] = *independentLayers;
    if (subtitleMetadata)
        json["subtitleMetadata"] = nlohmann::json(*subtitleMetadata);
    return json;
}

ExportSnapshot ExportSnapshot::fromJson(const nlohmann::json& json) {
    if (!json.is_object())
        throw RecordDecodingError("type_mismatch", "Expected to decode Dictionary.");
    ExportSnapshot snapshot;
    snapshot.jobID = uuid(required(json, "jobID"), "jobID");
    snapshot.projectID = uuid(required(json, "projectID"), "projectID");
    snapshot.fingerprint = text(required(json, "fingerprint"), "fingerprint");
    snapshot.coreRevision = text(required(json, "coreRevision"), "coreRevision");
    const auto& cueArray = required(json, "cues");
    if (!cueArray.is_array())
        mismatch("cues", "Array");
    for (const auto& cue : cueArray)
        snapshot.cues.push_back(inside("cues", [&] { return media::SubtitleCue::fromJson(cue); }));
    snapshot.style = inside("style", [&] { return media::SubtitleStyle::fromJson(required(json, "style")); });
    const auto& overrideObject = required(json, "overrides");
    if (!overrideObject.is_object())
        mismatch("overrides", "Dictionary");
    for (const auto& [clipID, clipStyle] : overrideObject.items())
        snapshot.overrides.emplace(clipID, inside("overrides", [&] { return media::SubtitleStyle::fromJson(clipStyle); }));
    if (const auto* index = optional(json, "audioStreamIndex")) {
        if (!index->is_number_integer())
            mismatch("audioStreamIndex", "Int");
        snapshot.audioStreamIndex = index->get<std::int64_t>();
    }
    if (const auto* layers = optional(json, "independentLayers")) {
        if (!layers->is_boolean())
            mismatch("independentLayers", "Bool");
        snapshot.independentLayers = layers->get<bool>();
    }
    if (const auto* metadata = optional(json, "subtitleMetadata"))
        snapshot.subtitleMetadata =
            inside("subtitleMetadata", [&] { return media::SubtitleMuxMetadata::fromJson(*metadata); });
    return snapshot;
}

std::string encodeSnapshot(const ExportSnapshot& snapshot) {
    return snapshot.toJson().dump();
}

ExportSnapshot decodeSnapshot(std::string_view text) {
    nlohmann::json json;
    try {
        json = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception&) {
        throw RecordDecodingError("data_corrupted", "The given data was not valid JSON.");
    }
    return ExportSnapshot::fromJson(json);
}

} // namespace kivo::exports
