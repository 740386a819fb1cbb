/*
 * Works out what a clip shows, either from its own manual content or by following its run, cue and
 * track ids through the sources map and then applying its overrides. A link that leads nowhere
 * throws invalid_project. The owning results are built on top of the non-owning view, so the
 * lookup rules stand in one place.
 */
#include "editor_core/model/Error.h"
#include "editor_core/model/Records.h"

namespace editor_core::model {

Resolution Clip::resolve(const SourcesMap& sources) const {
    const ResolutionView shown = resolve_view(sources);
    return Resolution{std::string(shown.text), shown.range};
}

// The returned text points into this clip or into `sources`, so it is valid only while both stay
// alive and unchanged. Manual content returns before `sources` is looked at.
ResolutionView Clip::resolve_view(const SourcesMap& sources) const {
    if (const auto* manual = std::get_if<ManualContent>(&content))
        return ResolutionView{manual->text, manual->range};
    const auto& source = std::get<SourceContent>(content);
    const auto run = sources.find(source.runId);
    // The generation must match exactly: a clip bound to generation 2 does not resolve once its
    // run stands at generation 3.
    if (run == sources.end() || run->second.generation != source.generation)
        throw Error::invalid_project("source run");
    const auto cue = run->second.cues.find(source.cueId);
    if (cue == run->second.cues.end())
        throw Error::invalid_project("source cue");
    // A source-bound clip may only sit on a track its cue has text for, overrides or not.
    const auto text = cue->second.texts.find(trackId);
    if (text == cue->second.texts.end())
        throw Error::invalid_project("source track");
    // The overrides are independent of each other: a clip with only a text override still follows
    // the timing of its cue.
    return ResolutionView{source.textOverride ? std::string_view(*source.textOverride) : std::string_view(text->second),
                          source.timingOverride ? *source.timingOverride : cue->second.range};
}

// `track` must be the one that clip.trackId names; this is not checked here, and the hidden flag
// and the fallback style come from it.
ResolvedClip resolved_clip(const std::string& clipId, const Clip& clip, const Track& track, const SourcesMap& sources) {
    Resolution shown = clip.resolve(sources);
    ResolvedClip resolved;
    resolved.id = clipId;
    resolved.trackId = clip.trackId;
    resolved.text = std::move(shown.text);
    resolved.range = shown.range;
    resolved.style = clip.style ? *clip.style : track.style;
    resolved.hidden = track.hidden;
    resolved.timingGroup = clip.timingGroup;
    // Kept beside the effective style so that a clip's own style can be told from one inherited
    // from the track.
    resolved.styleOverride = clip.style;
    return resolved;
}

std::string_view track_role_name(TrackRole role) noexcept {
    switch (role) {
    case TrackRole::source: return "source";
    case TrackRole::translation: return "translation";
    case TrackRole::custom: return "custom";
    }
    return "custom";
}

// The inverse of track_role_name, matching exact lowercase names: "Source" gives no role. A new
// role has to be added to both functions.
std::optional<TrackRole> track_role_from_name(std::string_view name) noexcept {
    if (name == "source")
        return TrackRole::source;
    if (name == "translation")
        return TrackRole::translation;
    if (name == "custom")
        return TrackRole::custom;
    return std::nullopt;
}

} // namespace editor_core::model
