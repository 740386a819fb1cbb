/*
 * Plain value structs travel between the core's JSON text and the client's presentation. Each one
 * lists its JSON keys by hand in `members()`, pairing a key text with a member pointer, and
 * compares field by field with a defaulted `==`. The two lists are independent: a field added
 * without a `Member` line still counts in `==` but is missing from the key list, and renaming a
 * field leaves its key as it was. A snapshot gives the full starting state through
 * `renderedClips()`, and `EditorApplied` values then move a presentation on from one revision to
 * the next.
 */
#pragma once

// Mirrors of the core's answers: command results, receipts, snapshots, metadata and catalog entries, and the
// metadata write sent beside commands.

#include "app/editor-kit/EditorDocument.h"

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kivo::editor {

// The editor client's own failure. No payload, no description meant for users.
class EditorFailure : public std::exception {
public:
    // `renderedClips()` throws `invalidProjection` when a clip cannot be resolved;
    // `EditorPresentation::apply` throws `conflict` when the changes start from another revision.
    enum class Case { invalidProjection, closed, missingMetadata, conflict };

    explicit EditorFailure(Case value) : case_(value) {}
    Case value() const noexcept { return case_; }
    const char* what() const noexcept override;
    friend bool operator==(const EditorFailure& a, const EditorFailure& b) { return a.case_ == b.case_; }

private:
    Case case_;
};

// The resolved form of a clip, used both by a snapshot's `renderedClips()` and by the clips in
// `EditorChanges`, so both routes into a presentation deliver the same type.
struct EditorRenderedClip {
    // An absent override and one equal to `style` are different values under `==`, so two clips
    // with the same final style can still compare unequal.
    std::optional<EditorStyle> styleOverride;
    std::string id;
    std::string trackId;
    std::string text;
    EditorRange range;
    EditorStyle style;
    bool hidden = false;
    std::optional<std::string> timingGroup;
    friend bool operator==(const EditorRenderedClip&, const EditorRenderedClip&) = default;
    static constexpr auto members() {
        return std::tuple{Member{"styleOverride", &EditorRenderedClip::styleOverride},
                          Member{"id", &EditorRenderedClip::id}, Member{"trackId", &EditorRenderedClip::trackId},
                          Member{"text", &EditorRenderedClip::text}, Member{"range", &EditorRenderedClip::range},
                          Member{"style", &EditorRenderedClip::style}, Member{"hidden", &EditorRenderedClip::hidden},
                          Member{"timingGroup", &EditorRenderedClip::timingGroup}};
    }
};

// Holds the source runs beside the document because clips are resolved against both.
// `renderedClips()` returns a new vector by value, so keep the result rather than calling it
// repeatedly.
struct EditorSnapshot {
    std::string revision;
    std::int64_t sequence = 0;
    EditorDocument project;
    std::map<std::string, EditorSourceRun> sources;
    bool canUndo = false;
    bool canRedo = false;

    // Every clip resolved against its track and source run, ordered by start, end, then id.
    // Throws EditorFailure invalidProjection when any clip cannot be resolved.
    std::vector<EditorRenderedClip> renderedClips() const;
    friend bool operator==(const EditorSnapshot&, const EditorSnapshot&) = default;
    static constexpr auto members() {
        return std::tuple{Member{"revision", &EditorSnapshot::revision}, Member{"sequence", &EditorSnapshot::sequence},
                          Member{"project", &EditorSnapshot::project}, Member{"sources", &EditorSnapshot::sources},
                          Member{"canUndo", &EditorSnapshot::canUndo}, Member{"canRedo", &EditorSnapshot::canRedo}};
    }
};

struct EditorReceipt {
    std::string revision;
    std::int64_t sequence = 0;
    bool changed = false;
    bool canUndo = false;
    bool canRedo = false;
    friend bool operator==(const EditorReceipt&, const EditorReceipt&) = default;
    static constexpr auto members() {
        return std::tuple{Member{"revision", &EditorReceipt::revision}, Member{"sequence", &EditorReceipt::sequence},
                          Member{"changed", &EditorReceipt::changed}, Member{"canUndo", &EditorReceipt::canUndo},
                          Member{"canRedo", &EditorReceipt::canRedo}};
    }
};

// A step between two revisions. Clips and tracks arrive as whole values, not as differences of
// single fields, and removals are listed apart by id. The step fits only a presentation standing
// at `fromRevision`: with changes from "r3", one at "r4" gets a `conflict` and stays as it is.
struct EditorChanges {
    std::string fromRevision;
    std::string toRevision;
    std::map<std::string, EditorRenderedClip> clips;
    std::set<std::string> deletedClipIds;
    std::map<std::string, EditorTrack> tracks;
    std::set<std::string> deletedTrackIds;
    // Absent and empty are distinct here: an empty vector is a present order with no tracks in it.
    std::optional<std::vector<std::string>> trackOrder;
    std::optional<std::string> name;
    // Testing the optional itself asks whether a value is present, not whether it is true: a
    // present `false` passes `if (linkTiming)`. Read the flag through `*linkTiming` after that
    // test.
    std::optional<bool> linkTiming;
    friend bool operator==(const EditorChanges&, const EditorChanges&) = default;
    static constexpr auto members() {
        return std::tuple{Member{"fromRevision", &EditorChanges::fromRevision},
                          Member{"toRevision", &EditorChanges::toRevision}, Member{"clips", &EditorChanges::clips},
                          Member{"deletedClipIds", &EditorChanges::deletedClipIds},
                          Member{"tracks", &EditorChanges::tracks},
                          Member{"deletedTrackIds", &EditorChanges::deletedTrackIds},
                          Member{"trackOrder", &EditorChanges::trackOrder}, Member{"name", &EditorChanges::name},
                          Member{"linkTiming", &EditorChanges::linkTiming}};
    }
};

// A receipt can come without changes, so check `changes` before dereferencing it.
struct EditorApplied {
    EditorReceipt receipt;
    std::optional<EditorChanges> changes;
    friend bool operator==(const EditorApplied&, const EditorApplied&) = default;
    static constexpr auto members() {
        return std::tuple{Member{"receipt", &EditorApplied::receipt}, Member{"changes", &EditorApplied::changes}};
    }
};

struct EditorMetadata {
    std::int64_t version = 0;
    // Needs a second parse after the enclosing object is decoded: the value {"a":1} is held as
    // those seven characters. `==` compares the text, so the same value with other spacing counts
    // as different.
    std::string json; // the entry's value, itself JSON text
    friend bool operator==(const EditorMetadata&, const EditorMetadata&) = default;
    static constexpr auto members() {
        return std::tuple{Member{"version", &EditorMetadata::version}, Member{"json", &EditorMetadata::json}};
    }
};

struct EditorMetadataWrite {
    std::string key;
    std::int64_t expectedVersion = 0;
    std::string json;

    // Declared because the constructor below suppresses the implicit default one. Having
    // constructors also means the struct is no aggregate, so designated initializers do not work
    // on it.
    EditorMetadataWrite() = default;
    EditorMetadataWrite(std::string key, std::int64_t expectedVersion, std::string json)
        : key(std::move(key)), expectedVersion(expectedVersion), json(std::move(json)) {}
    friend bool operator==(const EditorMetadataWrite&, const EditorMetadataWrite&) = default;
    static constexpr auto members() {
        return std::tuple{Member{"key", &EditorMetadataWrite::key},
                          Member{"expectedVersion", &EditorMetadataWrite::expectedVersion},
                          Member{"json", &EditorMetadataWrite::json}};
    }
};

// Carries the number of clips instead of the clips themselves, so listing a project needs no
// rendering.
struct EditorProjectSummary {
    std::string projectId;
    std::string name;
    EditorMedia media;
    std::string revision;
    std::int64_t sequence = 0;
    std::int64_t clipCount = 0;
    friend bool operator==(const EditorProjectSummary&, const EditorProjectSummary&) = default;
    static constexpr auto members() {
        return std::tuple{Member{"projectId", &EditorProjectSummary::projectId},
                          Member{"name", &EditorProjectSummary::name}, Member{"media", &EditorProjectSummary::media},
                          Member{"revision", &EditorProjectSummary::revision},
                          Member{"sequence", &EditorProjectSummary::sequence},
                          Member{"clipCount", &EditorProjectSummary::clipCount}};
    }
};

// The summary is a plain member, while the metadata is optional and must be tested before use.
struct EditorCatalogEntry {
    EditorProjectSummary summary;
    std::optional<EditorMetadata> metadata;
    friend bool operator==(const EditorCatalogEntry&, const EditorCatalogEntry&) = default;
    static constexpr auto members() {
        return std::tuple{Member{"summary", &EditorCatalogEntry::summary},
                          Member{"metadata", &EditorCatalogEntry::metadata}};
    }
};

} // namespace kivo::editor
