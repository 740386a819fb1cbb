/*
 * Computes the difference between two documents as a list of changes, plays such a list forward or
 * backward on a copy, and writes it as JSON text. Both directions work on JSON values: diff
 * converts just the members, tracks and clips that differ and compares them recursively, while
 * apply converts the affected one, checks and edits the JSON, and converts it back. Plain members
 * are handled one change at a time, but all changes of one track or clip are gathered and
 * converted back once. A place that does not hold the expected value ends apply with an exception,
 * and the partly changed copy is discarded.
 */
#include "editor_core/patch/Patch.h"

#include "editor_core/json/DecodingError.h"
#include "editor_core/json/ValueRecord.h"
#include "editor_core/json/Writer.h"
#include "editor_core/model/Decode.h"
#include "editor_core/model/Encode.h"
#include "editor_core/model/Error.h"

#include <array>
#include <map>
#include <set>
#include <span>
#include <utility>

namespace editor_core::patch {
namespace {

using json::JsonValue;
using model::Project;

using Path = std::vector<std::string>;
using Slot = std::optional<JsonValue>;

// The members a patch may name, in the order diff visits the plain ones (tracks and clips come last).
enum class Member {
    format,
    schemaVersion,
    minimumReaderVersion,
    requiredCapabilities,
    projectId,
    name,
    media,
    sequenceId,
    trackOrder,
    linkTiming,
    sourceTombstones,
    metadata,
    tracks,
    clips,
};

// diff_plain_members walks this table, so its sequence decides the order of changes in a patch. A
// new document member needs an entry here and a case in member_value, member_equal and set_member;
// without the entry diff does not notice its changes and apply rejects its name.
constexpr std::array<std::pair<std::string_view, Member>, 14> member_names{{
    {"format", Member::format},
    {"schemaVersion", Member::schemaVersion},
    {"minimumReaderVersion", Member::minimumReaderVersion},
    {"requiredCapabilities", Member::requiredCapabilities},
    {"projectId", Member::projectId},
    {"name", Member::name},
    {"media", Member::media},
    {"sequenceId", Member::sequenceId},
    {"trackOrder", Member::trackOrder},
    {"linkTiming", Member::linkTiming},
    {"sourceTombstones", Member::sourceTombstones},
    {"metadata", Member::metadata},
    {"tracks", Member::tracks},
    {"clips", Member::clips},
}};

// Returns no value for an unknown name, which apply turns into history_conflict.
std::optional<Member> member_named(std::string_view name) {
    for (const auto& [text, member] : member_names) {
        if (text == name) {
            return member;
        }
    }
    return std::nullopt;
}

// Serves the list member as well as the sets. A list keeps its own order, which is therefore part
// of the comparison, while a set gives its elements in set order. texts_from_value is the inverse.
template <class Texts>
JsonValue texts_value(const Texts& texts) {
    JsonValue::Array array;
    array.reserve(texts.size());
    for (const std::string& text : texts) {
        array.emplace_back(text);
    }
    return array;
}

// The JSON form of one plain member, matched by set_member in the other direction. Tracks and
// clips are converted one entity at a time elsewhere, so asking for them here is an error.
JsonValue member_value(const Project& project, Member member) {
    switch (member) {
    case Member::format: return JsonValue(project.format);
    case Member::schemaVersion: return JsonValue::from_unsigned(project.schemaVersion);
    case Member::minimumReaderVersion: return JsonValue::from_unsigned(project.minimumReaderVersion);
    case Member::requiredCapabilities: return texts_value(project.requiredCapabilities);
    case Member::projectId: return JsonValue(project.projectId);
    case Member::name: return JsonValue(project.name);
    case Member::media: return model::to_json_value(project.media);
    case Member::sequenceId: return JsonValue(project.sequenceId);
    case Member::trackOrder: return texts_value(project.trackOrder);
    case Member::linkTiming: return JsonValue(project.linkTiming);
    case Member::sourceTombstones: return texts_value(project.sourceTombstones);
    case Member::metadata: {
        JsonValue::Object object;
        for (const auto& [key, value] : project.metadata) {
            // The source map is already sorted by key, so hinting at the end avoids a search for
            // each insertion.
            object.emplace_hint(object.end(), key, value);
        }
        return object;
    }
    case Member::tracks:
    case Member::clips: break;
    }
    throw Error::history_conflict();
}

// Compares the typed members directly, which lets diff skip unchanged ones without building their
// JSON.
bool member_equal(const Project& a, const Project& b, Member member) {
    switch (member) {
    case Member::format: return a.format == b.format;
    case Member::schemaVersion: return a.schemaVersion == b.schemaVersion;
    case Member::minimumReaderVersion: return a.minimumReaderVersion == b.minimumReaderVersion;
    case Member::requiredCapabilities: return a.requiredCapabilities == b.requiredCapabilities;
    case Member::projectId: return a.projectId == b.projectId;
    case Member::name: return a.name == b.name;
    case Member::media: return a.media == b.media;
    case Member::sequenceId: return a.sequenceId == b.sequenceId;
    case Member::trackOrder: return a.trackOrder == b.trackOrder;
    case Member::linkTiming: return a.linkTiming == b.linkTiming;
    case Member::sourceTombstones: return a.sourceTombstones == b.sourceTombstones;
    case Member::metadata: return a.metadata == b.metadata;
    case Member::tracks: return a.tracks == b.tracks;
    case Member::clips: return a.clips == b.clips;
    }
    return false;
}

// A null pointer means that the place does not exist. A pointer to a JSON null gives a present
// value, and the two must stay distinct for undo to know whether to remove the place or set it to
// null.
Presence presence_of(const JsonValue* value) { return value ? Presence::present(*value) : Presence::absent(); }

// Descends into objects present on both sides; anything else becomes one change at the path.
void compare_values(Patch& patch, Path& path, const JsonValue* before, const JsonValue* after) {
    if (before == nullptr && after == nullptr) {
        return;
    }
    if (before != nullptr && after != nullptr) {
        // Equal values end the descent here, so a subtree without differences adds nothing to the
        // patch.
        if (*before == *after) {
            return;
        }
        if (before->kind() == JsonValue::Kind::object && after->kind() == JsonValue::Kind::object) {
            const JsonValue::Object& a = before->as_object();
            const JsonValue::Object& b = after->as_object();
            // Example: {"a":1,"b":2} against {"b":3,"c":4} gives three changes: "a" from 1 to
            // absent, "b" from 2 to 3, and "c" from absent to 4. The object itself gets no change
            // of its own.
            auto ia = a.begin();
            auto ib = b.begin();
            // The union of the names in ascending byte order: a merge of the two ordered objects.
            while (ia != a.end() || ib != b.end()) {
                const JsonValue* left = nullptr;
                const JsonValue* right = nullptr;
                std::string name;
                // The end tests come first because an iterator at the end must not be
                // dereferenced. A name found on one side only advances that side and leaves the
                // other pointer null, which stands for absent.
                if (ib == b.end() || (ia != a.end() && ia->first < ib->first)) {
                    name = ia->first;
                    left = &(ia++)->second;
                } else if (ia == a.end() || ib->first < ia->first) {
                    name = ib->first;
                    right = &(ib++)->second;
                } else {
                    name = ia->first;
                    left = &(ia++)->second;
                    right = &(ib++)->second;
                }
                // One path buffer is shared by the whole recursion. Each level adds its name and
                // removes it again, so the caller finds the path as it left it.
                path.push_back(std::move(name));
                compare_values(patch, path, left, right);
                path.pop_back();
            }
            return;
        }
    }
    // The path and both values are copied into the change, since the buffer goes on changing and
    // the compared values may be temporary.
    patch.push_back(Change{path, presence_of(before), presence_of(after)});
}

// One track or clip at path {kind, id}; either side may be absent.
template <class Entity>
void compare_entity(Patch& patch, const Path& path, const Entity* left, const Entity* right) {
    // Typed comparison first, as with the plain members. If both sides are absent, nothing is
    // converted and compare_values returns without a change.
    if (left != nullptr && right != nullptr && *left == *right) {
        return;
    }
    // Only the entities that differ are converted.
    const std::optional<JsonValue> a = left ? std::optional<JsonValue>(model::to_json_value(*left)) : std::nullopt;
    const std::optional<JsonValue> b = right ? std::optional<JsonValue>(model::to_json_value(*right)) : std::nullopt;
    // compare_values needs a path it can modify, and the caller reuses its own for the next
    // entity. An added or removed entity becomes a single change at {kind, id} that holds the
    // whole value.
    Path at = path;
    compare_values(patch, at, a ? &*a : nullptr, b ? &*b : nullptr);
}

// Walks both maps in step, which relies on their ascending order and yields the changes in
// ascending order of id. An id found in one map only is passed on with a null pointer for the
// other side.
template <class Entity>
void compare_entities(Patch& patch, std::string_view kind, const model::OrderedMap<Entity>& before,
                      const model::OrderedMap<Entity>& after) {
    auto ia = before.begin();
    auto ib = after.begin();
    Path path{std::string(kind), {}};
    while (ia != before.end() || ib != after.end()) {
        const Entity* left = nullptr;
        const Entity* right = nullptr;
        if (ib == after.end() || (ia != before.end() && ia->first < ib->first)) {
            path[1] = ia->first;
            left = &(ia++)->second;
        } else if (ia == before.end() || ib->first < ia->first) {
            path[1] = ib->first;
            right = &(ib++)->second;
        } else {
            path[1] = ia->first;
            left = &(ia++)->second;
            right = &(ib++)->second;
        }
        compare_entity(patch, path, left, right);
    }
}

// --- apply ------------------------------------------------------------------------------------------

bool agrees(const Slot& slot, const Presence& expected) {
    // Absent is matched only by an empty slot; a slot that holds JSON null counts as present.
    if (!expected.is_present()) {
        return !slot.has_value();
    }
    return slot.has_value() && *slot == *expected.value;
}

// Applies one change to the JSON of one member or entity. `rest` is the path below it, and the
// direction merely swaps which side is expected and which is written. The expectation is checked
// before anything is modified.
void apply_change(Slot& slot, std::span<const std::string> rest, const Change& change, bool forward) {
    const Presence& expected = forward ? change.before : change.after;
    const Presence& replacement = forward ? change.after : change.before;
    // The change concerns the whole slot. This is the one case that can fill an empty slot or
    // empty a filled one, and so create or remove a track or clip.
    if (rest.empty()) {
        if (!agrees(slot, expected)) {
            throw Error::history_conflict();
        }
        slot = replacement.value;
        return;
    }
    if (!slot) {
        throw Error::history_conflict();
    }
    JsonValue* current = &*slot;
    // Walks through all segments but the last and creates nothing on the way: a missing name or a
    // value that is no object is a conflict. For rest = {"x", "y"} the loop steps into "x", and
    // "y" is handled below.
    for (std::size_t i = 0; i + 1 < rest.size(); ++i) {
        if (current->kind() != JsonValue::Kind::object) {
            throw Error::history_conflict();
        }
        auto& object = current->as_object();
        const auto found = object.find(rest[i]);
        if (found == object.end()) {
            throw Error::history_conflict();
        }
        current = &found->second;
    }
    if (current->kind() != JsonValue::Kind::object) {
        throw Error::history_conflict();
    }
    auto& object = current->as_object();
    const auto found = object.find(rest.back());
    // An expected value must be there and be equal; an expected absence needs the name to be
    // missing. This keeps a patch from overwriting a value it does not know.
    const bool matches = expected.is_present() ? (found != object.end() && found->second == *expected.value)
                                               : found == object.end();
    if (!matches) {
        throw Error::history_conflict();
    }
    if (!replacement.is_present()) {
        if (found != object.end()) {
            object.erase(found);
        }
    } else if (found != object.end()) {
        found->second = *replacement.value;
    } else {
        object.emplace(rest.back(), *replacement.value);
    }
}

// Reads an array of texts into a list or a set. A wrong type raises DecodingError, not a conflict,
// and apply reports it as invalid_project_json.
template <class Texts>
Texts texts_from_value(JsonValue&& value) {
    if (value.kind() != JsonValue::Kind::array) {
        throw json::DecodingError::invalid_type(json::describe_value(value), json::expected::sequence);
    }
    Texts texts;
    for (JsonValue& element : value.as_array()) {
        // A list keeps the order and the repeats of the array; a set puts the texts into its own
        // order.
        if constexpr (std::is_same_v<Texts, std::vector<std::string>>) {
            texts.push_back(json::text_from_value(std::move(element)));
        } else {
            texts.insert(json::text_from_value(std::move(element)));
        }
    }
    return texts;
}

// Writes an edited JSON value back into the typed member. This is where the type is checked: a
// patch may fit its expected values exactly and still write, for example, a number where a text is
// needed.
void set_member(Project& project, Member member, JsonValue&& value) {
    switch (member) {
    case Member::format: project.format = json::text_from_value(std::move(value)); return;
    case Member::schemaVersion: project.schemaVersion = json::u32_from_value(value); return;
    case Member::minimumReaderVersion: project.minimumReaderVersion = json::u32_from_value(value); return;
    case Member::requiredCapabilities:
        project.requiredCapabilities = texts_from_value<model::TextSet>(std::move(value));
        return;
    case Member::projectId: project.projectId = json::text_from_value(std::move(value)); return;
    case Member::name: project.name = json::text_from_value(std::move(value)); return;
    case Member::media: project.media = model::media_asset_from_json_value(std::move(value)); return;
    case Member::sequenceId: project.sequenceId = json::text_from_value(std::move(value)); return;
    case Member::trackOrder: project.trackOrder = texts_from_value<std::vector<std::string>>(std::move(value)); return;
    case Member::linkTiming: project.linkTiming = json::boolean_from_value(value); return;
    case Member::sourceTombstones:
        project.sourceTombstones = texts_from_value<model::TextSet>(std::move(value));
        return;
    case Member::metadata: {
        if (value.kind() != JsonValue::Kind::object) {
            throw json::DecodingError::invalid_type(json::describe_value(value), json::expected::map);
        }
        model::OrderedMap<JsonValue> metadata;
        for (auto& [key, entry] : value.as_object()) {
            metadata.emplace_hint(metadata.end(), key, std::move(entry));
        }
        project.metadata = std::move(metadata);
        return;
    }
    case Member::tracks:
    case Member::clips: break;
    }
    throw Error::history_conflict();
}

// Converts the member to JSON and back for every change. Later changes to the same member thus see
// the earlier ones, and the member must be convertible after each single change, unlike a track or
// clip.
void apply_to_member(Project& project, Member member, std::span<const std::string> rest, const Change& change,
                     bool forward) {
    Slot slot = member_value(project, member);
    apply_change(slot, rest, change, forward);
    if (!slot) {
        // No member of the document can be removed.
        throw Error::history_conflict();
    }
    set_member(project, member, std::move(*slot));
}

// Applies a whole group of changes to one entity and rebuilds it once at the end. States in
// between need not form a valid entity, for instance when one change removes a member and the next
// adds its replacement.
template <class Entity, class Rebuild>
void apply_to_entity(model::OrderedMap<Entity>& entities, const std::string& id,
                     const std::vector<const Change*>& group, bool forward, Rebuild&& rebuild) {
    const auto existing = entities.find(id);
    // Stays empty if the id is unknown. The first change must then expect absence at {kind, id}
    // and supply the whole entity; a change deeper inside is a conflict.
    Slot slot;
    if (existing != entities.end()) {
        slot = model::to_json_value(existing->second);
    }
    for (const Change* change : group) {
        // Drops the kind and the id from the path. The cut is in range because only paths with at
        // least two segments are put into a group.
        apply_change(slot, std::span<const std::string>(change->path).subspan(2), *change, forward);
    }
    // An empty slot after the group means removal. Erasing does nothing if the entity was not
    // there to begin with.
    if (!slot) {
        entities.erase(id);
        return;
    }
    entities.insert_or_assign(id, rebuild(std::move(*slot)));
}

} // namespace

namespace {

// The part common to both diff functions, which despite the name includes the tracks. Both append
// the clips afterwards, so their patches have the same order.
Patch diff_plain_members(const Project& before, const Project& after) {
    Patch patch;
    Path path(1);
    for (const auto& [name, member] : member_names) {
        if (member == Member::tracks || member == Member::clips || member_equal(before, after, member)) {
            continue;
        }
        const JsonValue a = member_value(before, member);
        const JsonValue b = member_value(after, member);
        path[0] = std::string(name);
        compare_values(patch, path, &a, &b);
    }
    compare_entities(patch, "tracks", before.tracks, after.tracks);
    return patch;
}

// Returns a pointer into the map, or null for an unknown id, which compare_entity reads as absent.
template <class Map>
const typename Map::mapped_type* entry_of(const Map& map, const std::string& id) {
    const auto found = map.find(id);
    return found == map.end() ? nullptr : &found->second;
}

} // namespace

// Compares every clip, so it needs no knowledge of what was edited but costs time in proportion to
// all clips; the overload below looks up the given ids only.
Patch diff(const Project& before, const Project& after) {
    Patch patch = diff_plain_members(before, after);
    compare_entities(patch, "clips", before.clips, after.clips);
    return patch;
}

Patch diff(const Project& before, const Project& after, const model::TextSet& clipIds) {
    Patch patch = diff_plain_members(before, after);
    Path path{"clips", {}};
    // The set yields its ids in ascending order, which matches the walk over the full maps. An id
    // that neither document has produces no change.
    for (const std::string& id : clipIds) {
        path[1] = id;
        compare_entity(patch, path, entry_of(before.clips, id), entry_of(after.clips, id));
    }
    return patch;
}

Project apply(const Project& document, const Patch& patch, bool forward) {
    Project copy = document;
    // All changes of one track or clip are applied together, at the place of the first of them.
    std::map<std::pair<std::string_view, std::string_view>, std::vector<const Change*>> groups;
    // The keys are views into the paths of the patch and the groups hold pointers to its changes,
    // so the patch must outlive them. Paths too short to name an entity are passed over here and
    // rejected in the second loop.
    for (const Change& change : patch) {
        if (change.path.size() >= 2 && (change.path[0] == "tracks" || change.path[0] == "clips")) {
            groups[{change.path[0], change.path[1]}].push_back(&change);
        }
    }
    // Remembers which groups are done. For changes to clip c1, track a and clip c1 again, both
    // changes of c1 are applied at the first position, then a, and the third position is skipped.
    std::set<std::pair<std::string_view, std::string_view>> applied;
    try {
        // Backward runs in the same order as forward. Changes made by diff never concern the same
        // place or a place inside another, so what one expects does not depend on another having
        // run.
        for (const Change& change : patch) {
            if (change.path.empty()) {
                throw Error::history_conflict();
            }
            const std::optional<Member> member = member_named(change.path[0]);
            if (!member) {
                throw Error::history_conflict();
            }
            if (*member != Member::tracks && *member != Member::clips) {
                apply_to_member(copy, *member, std::span<const std::string>(change.path).subspan(1), change, forward);
                continue;
            }
            // A bare "tracks" or "clips" names no entity, and these maps cannot be replaced as a
            // whole.
            if (change.path.size() < 2) {
                throw Error::history_conflict();
            }
            const std::pair<std::string_view, std::string_view> key{change.path[0], change.path[1]};
            if (!applied.insert(key).second) {
                continue;
            }
            if (*member == Member::tracks) {
                apply_to_entity(copy.tracks, change.path[1], groups[key], forward,
                                [](JsonValue&& value) { return model::track_from_json_value(std::move(value)); });
            } else {
                apply_to_entity(copy.clips, change.path[1], groups[key], forward,
                                [](JsonValue&& value) { return model::clip_from_json_value(std::move(value)); });
            }
        }
    } catch (const json::DecodingError& error) {
        // Values that cannot be converted are reported as a malformed project, while conflicts
        // pass through unchanged, so callers can tell the two apart.
        throw Error::invalid_project_json(error.text());
    }
    return copy;
}

// Writes each change as an object with the path as an array of texts, then "before", then "after".
// An empty patch gives an empty array.
std::string serialize(const Patch& patch) {
    json::JsonWriter writer;
    const auto write_presence = [&](const Presence& presence) {
        writer.begin_object();
        writer.member("presence", presence.is_present() ? "present" : "absent");
        // "value" is left out for an absent place, so {"presence":"absent"} stays distinct from
        // {"presence":"present","value":null}.
        if (presence.is_present()) {
            writer.member("value", *presence.value);
        }
        writer.end_object();
    };
    writer.begin_array();
    for (const Change& change : patch) {
        writer.begin_object();
        writer.member("path", change.path);
        writer.name("before");
        write_presence(change.before);
        writer.name("after");
        write_presence(change.after);
        writer.end_object();
    }
    writer.end_array();
    return writer.take();
}

} // namespace editor_core::patch
