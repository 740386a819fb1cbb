/*
 * Creates projects, checks them against the format's limits and cross-references, and resolves
 * clips against the sources. Full validation runs the project's members first, then the sources,
 * then the document size, and stops by throwing at the first broken rule, so the order decides
 * which error a caller sees. validate_touched is the shorter route after an edit: it rechecks only
 * the touched clips when nothing else could affect the rest, and otherwise falls back to the full
 * check.
 */
#include "editor_core/model/Project.h"

#include "editor_core/model/Encode.h"
#include "editor_core/model/Error.h"
#include "editor_core/model/Validate.h"

#include <base/Uuid.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <utility>

namespace editor_core::model {
namespace {

// The lambda takes unsigned char because std::tolower has undefined behaviour for negative values,
// which a plain char can hold.
std::string lowercase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A track without a language passes; one with a language must keep to the byte limit.
void validateTrack(const Track& track) {
    validate_text(track.name, max_name_bytes);
    require(!is_blank(track.name), "track name");
    if (track.language)
        validate_text(*track.language, max_language_bytes);
    track.style.validate();
}

// Every rule of the sources but their written size.
void validate_source_records(const SourcesMap& sources, std::int64_t durationMs);

} // namespace

// Nothing is validated here: the id, name and media are stored as given, and the project starts
// without tracks or clips. The sequence id is random, so two calls with equal arguments give
// different projects.
Project Project::create(std::string projectId, std::string name, MediaAsset media) {
    Project project;
    project.format = std::string(format_identifier);
    project.schemaVersion = schema_version;
    project.minimumReaderVersion = minimum_reader_version;
    project.requiredCapabilities = {std::string(capability_source_overrides), std::string(capability_subtitles)};
    project.projectId = std::move(projectId);
    project.name = std::move(name);
    project.media = std::move(media);
    project.sequenceId = lowercase(base::Uuid::random().toString());
    project.linkTiming = true;
    return project;
}

// Measures the document by running the whole encoder, so this is the costly overload; the next one
// takes sizes the caller already has.
void Project::validate(const SourcesMap& sources) const {
    validate_members(sources);
    validate_sources(sources, media.durationMs);
    if (serialized_size(*this) > max_document_bytes)
        throw Error::resource_limit("document bytes");
}

// Both sizes are taken as given and must belong to this project and these sources.
void Project::validate(const SourcesMap& sources, std::size_t documentBytes, std::size_t sourcesBytes) const {
    validate_members(sources);
    validate_sources(sources, media.durationMs, sourcesBytes);
    if (documentBytes > max_document_bytes)
        throw Error::resource_limit("document bytes");
}

// Relies on `before` having passed validation with the same sources, and on `touched` naming each
// clip that was added or changed. A changed clip left out of the set would go unchecked.
// sourcesBytes matters only in the fallback.
void Project::validate_touched(const Project& before, const TextSet& touched, const SourcesMap& sources,
                               std::size_t documentBytes, std::size_t sourcesBytes) const {
    // False does not mean invalid; it means the touched clips alone cannot settle the question. A
    // broken rule throws.
    if (!validate_members_touched(before, touched, sources)) {
        validate(sources, documentBytes, sourcesBytes);
        return;
    }
    // The sources and the media's duration they are checked against are as they were when they passed.
    if (documentBytes > max_document_bytes)
        throw Error::resource_limit("document bytes");
}

namespace {

// The rules of one clip, in order; `groupMembers` collects the timing-group members per track when given.
void validateClip(const std::string& id, const Clip& clip, const Project& project, const SourcesMap& sources,
                  std::set<std::pair<std::string_view, std::string_view>>* groupMembers) {
    validate_identifier(id);
    require(project.tracks.contains(clip.trackId), "clip track");
    if (clip.timingGroup) {
        validate_identifier(*clip.timingGroup);
        // A timing group may have one clip per track: "g1" on t1 and on t2 is fine, a second "g1"
        // clip on t1 is refused. The views in the set point into the clips' own strings, so the
        // project must not change while the set is in use.
        if (groupMembers)
            require(groupMembers->emplace(*clip.timingGroup, clip.trackId).second,
                    "duplicate timing-group member on track");
    }
    if (clip.style)
        clip.style->validate();
    // The text and range rules apply to the resolved clip, so a change in the sources can make an
    // untouched clip fail.
    const ResolutionView shown = clip.resolve_view(sources);
    validate_text(shown.text, max_clip_text_bytes);
    shown.range.validate(project.media.durationMs);
    // The identity is a digest, so it is only worked out when there is a tombstone it could meet.
    if (!project.sourceTombstones.empty())
        if (const auto identity = clip.source_identity())
            require(!project.sourceTombstones.contains(*identity), "live clip has tombstone");
}

} // namespace

// Every rule of validate but the sources and the document's size, which come last in that order.
void Project::validate_members(const SourcesMap& sources) const {
    // The frame comes first because it bounds the number of clips and checks the media duration
    // that the clip ranges are measured against.
    validate_frame();
    std::set<std::pair<std::string_view, std::string_view>> groupMembers;
    for (const auto& [id, clip] : clips)
        validateClip(id, clip, *this, sources, &groupMembers);
    validate_tail();
}

bool Project::validate_members_touched(const Project& before, const TextSet& touched,
                                       const SourcesMap& sources) const {
    // Compares ids only, since track contents are rechecked by validate_frame. The size test must
    // come first: std::equal reads as many entries from before.tracks as there are in tracks.
    const bool sameTracks = tracks.size() == before.tracks.size() &&
                            std::equal(tracks.begin(), tracks.end(), before.tracks.begin(),
                                       [](const auto& a, const auto& b) { return a.first == b.first; });
    // Each of these can break a clip nobody touched: a shorter media can cut off its range, a
    // removed track can orphan it, a new tombstone can match its source.
    if (!sameTracks || !(media == before.media) || sourceTombstones != before.sourceTombstones)
        return false;
    // A touched clip in a timing group must have been its member on the same track already: then no pair of
    // group and track is new, and none can be met twice.
    for (const std::string& id : touched) {
        const auto now = clips.find(id);
        // A removed clip or one without a group adds no pair of group and track.
        if (now == clips.end() || !now->second.timingGroup)
            continue;
        const auto was = before.clips.find(id);
        if (was == before.clips.end() || was->second.timingGroup != now->second.timingGroup ||
            was->second.trackId != now->second.trackId)
            return false;
    }
    validate_frame();
    for (const std::string& id : touched) // in id order, as validate_members meets them
        if (const auto clip = clips.find(id); clip != clips.end())
            validateClip(id, clip->second, *this, sources, nullptr);
    validate_tail();
    return true;
}

void Project::validate_frame() const {
    // Versions must match exactly; an older schema is refused just as a newer one is.
    if (format != format_identifier || schemaVersion != schema_version ||
        minimumReaderVersion != minimum_reader_version)
        throw Error::unsupported_format("document version or format");
    for (const std::string& capability : requiredCapabilities)
        if (capability != capability_subtitles && capability != capability_source_overrides)
            throw Error::unsupported_format("capability " + capability);
    // Together with the loop above, this leaves one accepted set: exactly the two known
    // capabilities. An unknown one is reported before a missing one.
    require(requiredCapabilities.contains(std::string(capability_subtitles)) &&
                requiredCapabilities.contains(std::string(capability_source_overrides)),
            "missing required capability");

    validate_identifier(projectId);
    validate_identifier(sequenceId);
    validate_identifier(media.id);
    validate_text(name, max_name_bytes);
    require(!is_blank(name), "project name");
    validate_text(media.fingerprint, max_fingerprint_bytes);
    require(!media.fingerprint.empty(), "fingerprint");
    safe_relative_path(media.relativePath);
    require(media.durationMs >= 1 && media.durationMs <= max_media_duration_ms, "media duration");

    // Checked before the loops over tracks, clips and tombstones, so an oversized project is
    // refused early.
    if (clips.size() > max_clips || tracks.size() > max_tracks || sourceTombstones.size() > max_tombstones)
        throw Error::resource_limit("project entities");

    {
        // trackOrder must list each track exactly once, in any order. For tracks a and b, [b, a]
        // passes because the set sorts it to a, b; [a, a] fails as a duplicate and [a] fails on
        // size. The size test also keeps std::equal within tracks.
        std::set<std::string_view> listed;
        bool ok = true;
        for (const std::string& id : trackOrder)
            if (!listed.insert(id).second)
                ok = false;
        ok = ok && listed.size() == tracks.size() &&
             std::equal(listed.begin(), listed.end(), tracks.begin(),
                        [](std::string_view id, const auto& entry) { return id == entry.first; });
        require(ok, "track order");
    }

    for (const auto& [id, track] : tracks) {
        validate_identifier(id);
        validateTrack(track);
    }
}

void Project::validate_tail() const {
    if (metadata.size() > max_metadata_entries)
        throw Error::resource_limit("metadata namespaces");
    for (const auto& [key, value] : metadata) {
        validate_identifier(key);
        // Keys need a dot: "app.view" passes this rule and "view" does not.
        require(key.find('.') != std::string::npos, "metadata namespace");
    }
    for (const std::string& tombstone : sourceTombstones)
        validate_identifier(tombstone);
}

// Clips are visited in key order, so each result belongs at the end and the hint spares a search.
// The track check still matters for a project that has not been validated; a missing track throws.
OrderedMap<ResolvedClip> Project::resolved_clips(const SourcesMap& sources) const {
    OrderedMap<ResolvedClip> resolved;
    for (const auto& [id, clip] : clips) {
        const auto track = tracks.find(clip.trackId);
        require(track != tracks.end(), "clip track");
        resolved.emplace_hint(resolved.end(), id, resolved_clip(id, clip, track->second, sources));
    }
    return resolved;
}

// The size comes last because it encodes all the sources, which is only worth doing once the
// records have passed.
void validate_sources(const SourcesMap& sources, std::int64_t durationMs) {
    validate_source_records(sources, durationMs);
    if (serialized_size(sources) > max_sources_bytes)
        throw Error::resource_limit("source bytes");
}

void validate_sources(const SourcesMap& sources, std::int64_t durationMs, std::size_t sourcesBytes) {
    validate_source_records(sources, durationMs);
    if (sourcesBytes > max_sources_bytes)
        throw Error::resource_limit("source bytes");
}

namespace {

void validate_source_records(const SourcesMap& sources, std::int64_t durationMs) {
    if (sources.size() > max_source_runs)
        throw Error::resource_limit("source records");
    // The cue limit applies to the sum over all runs, not to each run: two runs of 10 cues count
    // as 20.
    std::size_t cues = 0;
    for (const auto& [runId, run] : sources)
        cues += run.cues.size();
    if (cues > max_source_cues)
        throw Error::resource_limit("source records");
    if (count_source_texts(sources) > max_source_texts)
        throw Error::resource_limit("source records");

    for (const auto& [runId, run] : sources) {
        validate_identifier(runId);
        if (run.targetTrackIds.size() > max_run_target_tracks)
            throw Error::resource_limit("source target tracks");
        for (const std::string& trackId : run.targetTrackIds)
            validate_identifier(trackId);
        for (const auto& [cueId, cue] : run.cues) {
            validate_identifier(cueId);
            cue.range.validate(durationMs);
            if (cue.texts.size() > max_cue_texts)
                throw Error::resource_limit("source tracks");
            for (const auto& [trackId, text] : cue.texts) {
                // A text may only be for a track its run targets. The project's own tracks are not
                // consulted, so a run may still name a track the project no longer has.
                require(run.targetTrackIds.contains(trackId), "unbound source track");
                validate_identifier(trackId);
                validate_text(text, max_clip_text_bytes);
            }
        }
    }
}

} // namespace

} // namespace editor_core::model
