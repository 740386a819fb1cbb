/*
 * Declares the edits as plain value records and gathers them into variants that generic code can
 * walk without a hand-written list per record. The templates in Fields.h read `kind` for the names
 * of a variant's alternatives and `fields()` for the members of a record, while UnionName supplies
 * the name of the variant itself. The data nests: a PatchStyle edit holds a StyleScope and a
 * StylePatch, and the patch may hold a FontSelection. The records check nothing about their ids,
 * ranges or texts; they get their effect, and can fail, only when apply_edit runs them against a
 * project.
 */
#pragma once

// One edit of an edit action, and the style patch, style scope and font selection it may carry.
//
// Each tagged union is a std::variant whose alternatives are its kinds in their fixed order: the position
// is the kind's number, which decoders accept in place of the name. Each kind record names itself
// (`kind`) and lists its members once (`fields()`); everything else is derived from these.

#include "editor_core/command/Fields.h"
#include "editor_core/model/Records.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

namespace editor_core::command {

using model::Clip;
using model::OrderedMap;
using model::Style;
using model::TimeRange;
using model::Track;

// --- FontSelection: the font a style patch sets -------------------------------------------------------

namespace fonts {
// The name is kept as given, so an empty name is still a Named value and never compares equal to
// System.
struct Named {
    std::string name;
    static constexpr std::string_view kind = "named";
    static constexpr auto fields() { return std::tuple{Field{"name", &Named::name}}; }
    friend bool operator==(const Named&, const Named&) = default;
};
// With no members, fields() is an empty tuple, field_count is 0 and two System values are always
// equal. In a patch this kind clears the style's family, which differs from leaving fontFamily
// unset: that keeps the family.
struct System {
    static constexpr std::string_view kind = "system";
    static constexpr auto fields() { return std::tuple{}; }
    friend bool operator==(const System&, const System&) = default;
};
} // namespace fonts

using FontSelection = std::variant<fonts::Named, fonts::System>;
// The primary UnionName template is declared but not defined, so a union without such a
// specialisation fails to compile where its name is asked for.
template <>
struct UnionName<FontSelection> {
    static constexpr std::string_view value = "FontSelection";
};

// --- StyleScope: which styles a style patch changes ---------------------------------------------------

namespace scopes {
// Inside this namespace the record hides the model's Clip that the using-declaration above brings
// in. `&Clip::id` below therefore points at this record's id, while the records in `edits` still
// mean the model's type.
struct Clip {
    std::string id;
    static constexpr std::string_view kind = "clip";
    static constexpr auto fields() { return std::tuple{Field{"id", &Clip::id}}; }
    friend bool operator==(const Clip&, const Clip&) = default;
};
// Hides the model's Track in the same way; outside this namespace it has to be written
// scopes::Track.
struct Track {
    std::string id;
    static constexpr std::string_view kind = "track";
    static constexpr auto fields() { return std::tuple{Field{"id", &Track::id}}; }
    friend bool operator==(const Track&, const Track&) = default;
};
// Needs no id. It is the last alternative, so a default-constructed StyleScope is not All but a
// scopes::Clip with an empty id, and a wide scope has to be chosen explicitly.
struct All {
    static constexpr std::string_view kind = "all";
    static constexpr auto fields() { return std::tuple{}; }
    friend bool operator==(const All&, const All&) = default;
};
} // namespace scopes

using StyleScope = std::variant<scopes::Clip, scopes::Track, scopes::All>;
template <>
struct UnionName<StyleScope> {
    static constexpr std::string_view value = "StyleScope";
};

// --- StylePatch: the members of a style to change; none leaves that member as it is --------------------

struct StylePatch {
    // An engaged 0 is a value to set and differs from none, so code must test has_value() and not
    // the number.
    std::optional<double> fontSize;
    std::optional<double> positionX;
    std::optional<double> positionY;
    // An engaged empty text also counts as a value here; only none leaves the colour alone.
    std::optional<std::string> textColor;
    std::optional<std::string> outlineColor;
    std::optional<double> outlineWidth;
    // Has three states: none, false and true. Testing the optional itself in a condition is true
    // for an engaged false, so the value must be read with a dereference.
    std::optional<bool> darkBackground;
    // Two layers of choice: none keeps the family, System clears it and Named replaces it.
    std::optional<FontSelection> fontFamily;
    std::optional<bool> bold;

    // Called `record` and not `kind` because the patch is not an alternative of a variant, so it
    // has no kind number and takes no part in kind_names.
    static constexpr std::string_view record = "StylePatch";
    static constexpr auto fields() {
        // A member left out here still compiles but is missed by everything that walks fields().
        // The position is also the bit in optional_field_mask: all nine members are optional, so
        // bits 0 to 8 are set and the mask is 511.
        return std::tuple{Field{"fontSize", &StylePatch::fontSize},
                          Field{"positionX", &StylePatch::positionX},
                          Field{"positionY", &StylePatch::positionY},
                          Field{"textColor", &StylePatch::textColor},
                          Field{"outlineColor", &StylePatch::outlineColor},
                          Field{"outlineWidth", &StylePatch::outlineWidth},
                          Field{"darkBackground", &StylePatch::darkBackground},
                          Field{"fontFamily", &StylePatch::fontFamily},
                          Field{"bold", &StylePatch::bold}};
    }
    // Compares member by member, so a patch that sets a value differs from one that leaves it out,
    // even if both would give a certain style the same result.
    friend bool operator==(const StylePatch&, const StylePatch&) = default;
};

// --- The 23 edit kinds, in their fixed order -----------------------------------------------------------

namespace edits {

// Carries whole maps, not differences. Nothing in the record ties `order` to the keys of `tracks`,
// or the clips to those tracks. As the first alternative it is also what a default-constructed
// Edit holds, with all three members empty, so an Edit should be built from a specific kind.
struct ReplaceSubtitles {
    OrderedMap<Track> tracks;
    std::vector<std::string> order;
    OrderedMap<Clip> clips;
    static constexpr std::string_view kind = "replaceSubtitles";
    static constexpr auto fields() {
        return std::tuple{Field{"tracks", &ReplaceSubtitles::tracks}, Field{"order", &ReplaceSubtitles::order},
                          Field{"clips", &ReplaceSubtitles::clips}};
    }
    friend bool operator==(const ReplaceSubtitles&, const ReplaceSubtitles&) = default;
};

// Only `language` is optional, so the mask is 2 (bit 1). Null and absent both become none, and
// whoever applies the edit cannot tell them apart.
struct SetTrackLanguage {
    std::string id;
    std::optional<std::string> language;
    static constexpr std::string_view kind = "setTrackLanguage";
    static constexpr auto fields() {
        return std::tuple{Field{"id", &SetTrackLanguage::id}, Field{"language", &SetTrackLanguage::language}};
    }
    friend bool operator==(const SetTrackLanguage&, const SetTrackLanguage&) = default;
};

// Has no id, unlike RenameTrack: it concerns the document as a whole.
struct Rename {
    std::string name;
    static constexpr std::string_view kind = "rename";
    static constexpr auto fields() { return std::tuple{Field{"name", &Rename::name}}; }
    friend bool operator==(const Rename&, const Rename&) = default;
};

// The id stands beside the track because tracks are map entries keyed by id and the Track value is
// only the mapped part.
struct AddTrack {
    std::string id;
    Track track;
    static constexpr std::string_view kind = "addTrack";
    static constexpr auto fields() { return std::tuple{Field{"id", &AddTrack::id}, Field{"track", &AddTrack::track}}; }
    friend bool operator==(const AddTrack&, const AddTrack&) = default;
};

struct RenameTrack {
    std::string id;
    std::string name;
    static constexpr std::string_view kind = "renameTrack";
    static constexpr auto fields() { return std::tuple{Field{"id", &RenameTrack::id}, Field{"name", &RenameTrack::name}}; }
    friend bool operator==(const RenameTrack&, const RenameTrack&) = default;
};

// Carries the wanted state and not a toggle, so repeating the edit asks for the same result. A
// changed `hidden` affects how every clip on the track resolves, which Changes takes into account.
struct SetTrackHidden {
    std::string id;
    bool hidden = false;
    static constexpr std::string_view kind = "setTrackHidden";
    static constexpr auto fields() {
        return std::tuple{Field{"id", &SetTrackHidden::id}, Field{"hidden", &SetTrackHidden::hidden}};
    }
    friend bool operator==(const SetTrackHidden&, const SetTrackHidden&) = default;
};

// Also a state and not a toggle. require_unlocked_track throws track_locked for a track that is
// locked.
struct SetTrackLocked {
    std::string id;
    bool locked = false;
    static constexpr std::string_view kind = "setTrackLocked";
    static constexpr auto fields() {
        return std::tuple{Field{"id", &SetTrackLocked::id}, Field{"locked", &SetTrackLocked::locked}};
    }
    friend bool operator==(const SetTrackLocked&, const SetTrackLocked&) = default;
};

// Gives the order as a list of ids, not as a move from one position to another. The vector itself
// does not rule out repeated or unknown ids.
struct ReorderTracks {
    std::vector<std::string> order;
    static constexpr std::string_view kind = "reorderTracks";
    static constexpr auto fields() { return std::tuple{Field{"order", &ReorderTracks::order}}; }
    friend bool operator==(const ReorderTracks&, const ReorderTracks&) = default;
};

struct DeleteTrack {
    std::string id;
    static constexpr std::string_view kind = "deleteTrack";
    static constexpr auto fields() { return std::tuple{Field{"id", &DeleteTrack::id}}; }
    friend bool operator==(const DeleteTrack&, const DeleteTrack&) = default;
};

// There is no member for the copy's id; new identifiers come from the engine's IdentifierSource.
struct DuplicateTrack {
    std::string id;
    std::string name;
    static constexpr std::string_view kind = "duplicateTrack";
    static constexpr auto fields() {
        return std::tuple{Field{"id", &DuplicateTrack::id}, Field{"name", &DuplicateTrack::name}};
    }
    friend bool operator==(const DuplicateTrack&, const DuplicateTrack&) = default;
};

// The id comes with the edit, so a later edit in the same list can already name the clip: AddClip
// with id "a" may be followed by SetText on "a", because edits are applied in order.
struct AddClip {
    std::string id;
    std::string trackId;
    std::string text;
    TimeRange range;
    static constexpr std::string_view kind = "addClip";
    static constexpr auto fields() {
        return std::tuple{Field{"id", &AddClip::id}, Field{"trackId", &AddClip::trackId}, Field{"text", &AddClip::text},
                          Field{"range", &AddClip::range}};
    }
    friend bool operator==(const AddClip&, const AddClip&) = default;
};

// Removing a source-bound clip through remove_clip leaves a tombstone, which keeps
// materialize_sources from creating that clip again.
struct DeleteClip {
    std::string id;
    static constexpr std::string_view kind = "deleteClip";
    static constexpr auto fields() { return std::tuple{Field{"id", &DeleteClip::id}}; }
    friend bool operator==(const DeleteClip&, const DeleteClip&) = default;
};

// `trackName` is a name and not an id, so it cannot serve as a key into the project's tracks.
struct DuplicateClip {
    std::string id;
    std::string trackName;
    static constexpr std::string_view kind = "duplicateClip";
    static constexpr auto fields() {
        return std::tuple{Field{"id", &DuplicateClip::id}, Field{"trackName", &DuplicateClip::trackName}};
    }
    friend bool operator==(const DuplicateClip&, const DuplicateClip&) = default;
};

struct SetText {
    std::string id;
    std::string text;
    static constexpr std::string_view kind = "setText";
    static constexpr auto fields() { return std::tuple{Field{"id", &SetText::id}, Field{"text", &SetText::text}}; }
    friend bool operator==(const SetText&, const SetText&) = default;
};

// Carries no text of its own. Text and timing are separate kinds, so a clip can be given one
// without the other.
struct FollowSourceText {
    std::string id;
    static constexpr std::string_view kind = "followSourceText";
    static constexpr auto fields() { return std::tuple{Field{"id", &FollowSourceText::id}}; }
    friend bool operator==(const FollowSourceText&, const FollowSourceText&) = default;
};

struct FollowSourceTiming {
    std::string id;
    static constexpr std::string_view kind = "followSourceTiming";
    static constexpr auto fields() { return std::tuple{Field{"id", &FollowSourceTiming::id}}; }
    friend bool operator==(const FollowSourceTiming&, const FollowSourceTiming&) = default;
};

struct Trim {
    std::string id;
    TimeRange range;
    static constexpr std::string_view kind = "trim";
    static constexpr auto fields() { return std::tuple{Field{"id", &Trim::id}, Field{"range", &Trim::range}}; }
    friend bool operator==(const Trim&, const Trim&) = default;
};

struct Split {
    std::string id;
    // Signed and unbounded in the record; a position gains meaning only against the range of the
    // clip it is applied to.
    std::int64_t atMs = 0;
    static constexpr std::string_view kind = "split";
    static constexpr auto fields() { return std::tuple{Field{"id", &Split::id}, Field{"atMs", &Split::atMs}}; }
    friend bool operator==(const Split&, const Split&) = default;
};

// The two ids have separate roles, so Merge{a, b} and Merge{b, a} are different edits and compare
// unequal.
struct Merge {
    std::string firstId;
    std::string secondId;
    static constexpr std::string_view kind = "merge";
    static constexpr auto fields() {
        return std::tuple{Field{"firstId", &Merge::firstId}, Field{"secondId", &Merge::secondId}};
    }
    friend bool operator==(const Merge&, const Merge&) = default;
};

// Has no id because the flag belongs to the whole document. linked_clip_ids depends on it: with
// linking off it returns just the clip asked for.
struct SetLinkTiming {
    bool enabled = false;
    static constexpr std::string_view kind = "setLinkTiming";
    static constexpr auto fields() { return std::tuple{Field{"enabled", &SetLinkTiming::enabled}}; }
    friend bool operator==(const SetLinkTiming&, const SetLinkTiming&) = default;
};

// A clip's style may be cleared (the clip then follows its track's style)...
struct SetClipStyle {
    std::string id;
    // Optional, so leaving the member out reads the same as null: both clear the style instead of
    // keeping the current one.
    std::optional<Style> style;
    static constexpr std::string_view kind = "setClipStyle";
    static constexpr auto fields() { return std::tuple{Field{"id", &SetClipStyle::id}, Field{"style", &SetClipStyle::style}}; }
    friend bool operator==(const SetClipStyle&, const SetClipStyle&) = default;
};

// ...a track's style may not.
struct SetTrackStyle {
    std::string id;
    // Not optional, so optional_field_mask is 0 for this record and the style is not among the
    // members that may be absent.
    Style style;
    static constexpr std::string_view kind = "setTrackStyle";
    static constexpr auto fields() {
        return std::tuple{Field{"id", &SetTrackStyle::id}, Field{"style", &SetTrackStyle::style}};
    }
    friend bool operator==(const SetTrackStyle&, const SetTrackStyle&) = default;
};

// Changes single members where SetClipStyle and SetTrackStyle carry a whole Style. A patch with
// only fontSize set to 40 leaves the other eight members of each style in scope as they were.
struct PatchStyle {
    StyleScope scope;
    StylePatch patch;
    static constexpr std::string_view kind = "patchStyle";
    static constexpr auto fields() { return std::tuple{Field{"scope", &PatchStyle::scope}, Field{"patch", &PatchStyle::patch}}; }
    friend bool operator==(const PatchStyle&, const PatchStyle&) = default;
};

} // namespace edits

using Edit = std::variant<edits::ReplaceSubtitles, edits::SetTrackLanguage, edits::Rename, edits::AddTrack,
                          edits::RenameTrack, edits::SetTrackHidden, edits::SetTrackLocked, edits::ReorderTracks,
                          edits::DeleteTrack, edits::DuplicateTrack, edits::AddClip, edits::DeleteClip,
                          edits::DuplicateClip, edits::SetText, edits::FollowSourceText, edits::FollowSourceTiming,
                          edits::Trim, edits::Split, edits::Merge, edits::SetLinkTiming, edits::SetClipStyle,
                          edits::SetTrackStyle, edits::PatchStyle>;
template <>
struct UnionName<Edit> {
    static constexpr std::string_view value = "Edit";
};

// Adding or removing a kind trips the assertion below, but swapping two does not. Kind numbers
// count from 0, so Trim is 16 and PatchStyle is 22; a kind inserted before Trim would make 16 mean
// something else to decoders, while one appended at the end takes 23 and moves nothing.
inline constexpr std::size_t edit_kind_count = std::variant_size_v<Edit>;
static_assert(edit_kind_count == 23);

} // namespace editor_core::command
