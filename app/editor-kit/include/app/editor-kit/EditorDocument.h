/*
 * Models an editor document as nested value structs: the document owns its media, its tracks and
 * its clips, and a clip names its track by id and carries its content. Each struct pairs JSON
 * names with member pointers in members(), the list the record coder works from, and has a
 * defaulted equality. Source runs and their cues are structs of their own that no document member
 * holds; content can refer to them by run id, generation and cue id.
 */
#pragma once

// Plain value mirrors of the core's document JSON. They check nothing: what they hold is sent unchanged and
// the core accepts or rejects it.

#include "app/editor-kit/EditorJSON.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kivo::editor {

struct EditorRange {
    std::int64_t startMs = 0;
    std::int64_t endMs = 0;
    // The defaulted comparison covers the fields by itself, apart from members(). A field added to
    // a struct but not to its list would count in equality yet be missing from the JSON.
    friend bool operator==(const EditorRange&, const EditorRange&) = default;
    // Static, so the list can be walked without an object. The string is the name on the wire:
    // renaming the C++ field leaves the JSON alone, while changing the string changes the format.
    static constexpr auto members() {
        return std::tuple{Member{"startMs", &EditorRange::startMs}, Member{"endMs", &EditorRange::endMs}};
    }
};

struct EditorStyle {
    double fontSize = 52.0;
    double positionX = 0.5;
    double positionY = 0.9;
    // Colours are plain text, written in the defaults as six hex digits with no leading #.
    std::string textColor = "FFFFFF";
    std::string outlineColor = "000000";
    double outlineWidth = 2.0;
    bool darkBackground = false;
    std::optional<std::string> fontFamily;
    bool bold = false;
    // Doubles are compared exactly: a positionX computed as 0.1 + 0.2 differs from 0.3, and a NaN
    // makes a style unequal even to itself.
    friend bool operator==(const EditorStyle&, const EditorStyle&) = default;
    static constexpr auto members() {
        return std::tuple{Member{"fontSize", &EditorStyle::fontSize}, Member{"positionX", &EditorStyle::positionX},
                          Member{"positionY", &EditorStyle::positionY}, Member{"textColor", &EditorStyle::textColor},
                          Member{"outlineColor", &EditorStyle::outlineColor},
                          Member{"outlineWidth", &EditorStyle::outlineWidth},
                          Member{"darkBackground", &EditorStyle::darkBackground},
                          Member{"fontFamily", &EditorStyle::fontFamily}, Member{"bold", &EditorStyle::bold}};
    }
};

// Holds no id of its own: the id is the key under which EditorDocument::tracks stores it.
struct EditorTrack {
    std::string name;
    std::optional<std::string> language;
    std::string role; // "source", "translation" or "custom"
    bool hidden = false;
    bool locked = false;
    EditorStyle style;

    // Has to be declared, because the constructor below suppresses the implicit one and code that
    // fills a track member by member needs an empty one to start from.
    EditorTrack() = default;
    // Arguments are taken by value and moved into place, so a caller that passes temporaries
    // avoids copying the strings.
    EditorTrack(std::string name, std::optional<std::string> language, std::string role, bool hidden, bool locked,
                EditorStyle style)
        : name(std::move(name)), language(std::move(language)), role(std::move(role)), hidden(hidden),
          locked(locked), style(std::move(style)) {}
    friend bool operator==(const EditorTrack&, const EditorTrack&) = default;
    static constexpr auto members() {
        return std::tuple{Member{"name", &EditorTrack::name}, Member{"language", &EditorTrack::language},
                          Member{"role", &EditorTrack::role}, Member{"hidden", &EditorTrack::hidden},
                          Member{"locked", &EditorTrack::locked}, Member{"style", &EditorTrack::style}};
    }
};

struct EditorMedia {
    std::string id;
    std::string relativePath;
    std::string fingerprint;
    std::int64_t durationMs = 0;

    EditorMedia() = default;
    // The first three parameters are all strings, so the compiler does not notice if two of them
    // are swapped; keep to the order id, path, fingerprint.
    EditorMedia(std::string id, std::string relativePath, std::string fingerprint, std::int64_t durationMs)
        : id(std::move(id)), relativePath(std::move(relativePath)), fingerprint(std::move(fingerprint)),
          durationMs(durationMs) {}
    friend bool operator==(const EditorMedia&, const EditorMedia&) = default;
    static constexpr auto members() {
        return std::tuple{Member{"id", &EditorMedia::id}, Member{"relativePath", &EditorMedia::relativePath},
                          Member{"fingerprint", &EditorMedia::fingerprint},
                          Member{"durationMs", &EditorMedia::durationMs}};
    }
};

// One flat record for both content kinds, "manual" and "source"; the core checks that members fit the kind.
struct EditorContent {
    // Tells which of the optional members below are expected to be present. Nothing in this struct
    // ties them together, so code that fills it by hand must keep them matched.
    std::string kind;
    std::optional<std::string> text;
    std::optional<EditorRange> range;
    std::optional<std::string> runId;
    // Optional so that an absent generation stays distinct from generation 0. The number type
    // matches EditorSourceRun::generation.
    std::optional<std::uint32_t> generation;
    std::optional<std::string> cueId;
    std::optional<std::string> textOverride;
    std::optional<EditorRange> timingOverride;

    // Sets the two members that typed-in content needs. manual("Hi", {1000, 2500}) gives kind
    // "manual", that text and that range, and leaves the other five optionals absent.
    static EditorContent manual(std::string text, EditorRange range) {
        EditorContent content;
        content.kind = "manual";
        content.text = std::move(text);
        content.range = range;
        return content;
    }
    friend bool operator==(const EditorContent&, const EditorContent&) = default;
    static constexpr auto members() {
        return std::tuple{Member{"kind", &EditorContent::kind}, Member{"text", &EditorContent::text},
                          Member{"range", &EditorContent::range}, Member{"runId", &EditorContent::runId},
                          Member{"generation", &EditorContent::generation}, Member{"cueId", &EditorContent::cueId},
                          Member{"textOverride", &EditorContent::textOverride},
                          Member{"timingOverride", &EditorContent::timingOverride}};
    }
};

struct EditorClip {
    // A key into EditorDocument::tracks by convention only: removing a track there leaves its
    // clips behind, still naming it.
    std::string trackId;
    EditorContent content;
    // Absent is not the same as a default style: a clip without a style compares unequal to one
    // holding EditorStyle{}.
    std::optional<EditorStyle> style;
    std::optional<std::string> timingGroup;

    EditorClip() = default;
    EditorClip(std::string trackId, EditorContent content, std::optional<EditorStyle> style,
               std::optional<std::string> timingGroup)
        : trackId(std::move(trackId)), content(std::move(content)), style(std::move(style)),
          timingGroup(std::move(timingGroup)) {}
    friend bool operator==(const EditorClip&, const EditorClip&) = default;
    static constexpr auto members() {
        return std::tuple{Member{"trackId", &EditorClip::trackId}, Member{"content", &EditorClip::content},
                          Member{"style", &EditorClip::style}, Member{"timingGroup", &EditorClip::timingGroup}};
    }
};

struct EditorSourceCue {
    // One range serves all the texts of the cue, so its tracks share the same timing here.
    EditorRange range;
    std::map<std::string, std::string> texts; // track id to text
    friend bool operator==(const EditorSourceCue&, const EditorSourceCue&) = default;
    static constexpr auto members() {
        return std::tuple{Member{"range", &EditorSourceCue::range}, Member{"texts", &EditorSourceCue::texts}};
    }
};

struct EditorSourceRun {
    // A set, so two runs naming the same tracks are equal whatever order the ids were added in.
    std::set<std::string> targetTrackIds;
    std::uint32_t generation = 0;
    std::uint64_t checkpoint = 0;
    // Keyed by a string that the cue itself does not repeat, so pass the key along when handing a
    // cue on.
    std::map<std::string, EditorSourceCue> cues;
    friend bool operator==(const EditorSourceRun&, const EditorSourceRun&) = default;
    static constexpr auto members() {
        return std::tuple{Member{"targetTrackIds", &EditorSourceRun::targetTrackIds},
                          Member{"generation", &EditorSourceRun::generation},
                          Member{"checkpoint", &EditorSourceRun::checkpoint}, Member{"cues", &EditorSourceRun::cues}};
    }
};

struct EditorDocument {
    std::string format;
    std::int64_t schemaVersion = 0;
    std::int64_t minimumReaderVersion = 0;
    std::vector<std::string> requiredCapabilities;
    std::string projectId;
    std::string name;
    EditorMedia media;
    std::string sequenceId;
    // Iterates in order of id, not in the order tracks are arranged.
    std::map<std::string, EditorTrack> tracks;
    // Carries the arrangement that the map cannot: tracks "a" and "b" may be ordered {"b", "a"}.
    // Nothing here keeps the two in step, so adding or removing a track means changing both.
    std::vector<std::string> trackOrder;
    // Iteration follows the clip ids and says nothing about time; code that needs timeline order
    // must sort for itself.
    std::map<std::string, EditorClip> clips;
    bool linkTiming = false;
    std::set<std::string> sourceTombstones;
    std::map<std::string, EditorJSON> metadata;

    // Only for readers, which fill every member.
    EditorDocument() = default;
    // A new document: current format and versions, a fresh sequence id, link timing on, everything else empty.
    EditorDocument(std::string projectId, std::string name, EditorMedia media);
    // Covers sequenceId too, so two new documents built from the same arguments are unequal, each
    // having a fresh one.
    friend bool operator==(const EditorDocument&, const EditorDocument&) = default;
    // The order of this list does not show in the encoded text, where keys are sorted, so a new
    // member can go anywhere in it.
    static constexpr auto members() {
        return std::tuple{Member{"format", &EditorDocument::format},
                          Member{"schemaVersion", &EditorDocument::schemaVersion},
                          Member{"minimumReaderVersion", &EditorDocument::minimumReaderVersion},
                          Member{"requiredCapabilities", &EditorDocument::requiredCapabilities},
                          Member{"projectId", &EditorDocument::projectId}, Member{"name", &EditorDocument::name},
                          Member{"media", &EditorDocument::media}, Member{"sequenceId", &EditorDocument::sequenceId},
                          Member{"tracks", &EditorDocument::tracks}, Member{"trackOrder", &EditorDocument::trackOrder},
                          Member{"clips", &EditorDocument::clips}, Member{"linkTiming", &EditorDocument::linkTiming},
                          Member{"sourceTombstones", &EditorDocument::sourceTombstones},
                          Member{"metadata", &EditorDocument::metadata}};
    }
};

} // namespace kivo::editor
