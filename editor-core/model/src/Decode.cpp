/*
 * Turns JSON into the model's records from three inputs: a Reader over text, a held BufferedValue
 * and a parsed JsonValue. Most records have one decoder template, whose parameter (Direct, Held or
 * Value) supplies the primitive reads for its input. A record reader matches members against a
 * shape and calls back with a member number, on which the decoder switches. Content differs: its
 * kind must be known before its members can be decoded, so from all three inputs it is held first
 * and then goes through contentBody. Failures leave as exceptions; limits and references between
 * records are not checked here.
 */
#include "editor_core/model/Decode.h"

#include "editor_core/json/DecodingError.h"
#include "editor_core/json/Record.h"
#include "editor_core/json/ValueRecord.h"
#include "editor_core/model/TaggedRecord.h"

#include <array>
#include <limits>
#include <utility>

namespace editor_core::model {
namespace {

using json::DecodingError;
using json::RecordShape;
using json::optional_members;

// --- Shapes -------------------------------------------------------------------------------------------

constexpr std::string_view projectMembers[] = {"format",      "schemaVersion", "minimumReaderVersion",
                                               "requiredCapabilities", "projectId", "name",
                                               "media",       "sequenceId",    "tracks",
                                               "trackOrder",  "clips",         "linkTiming",
                                               "sourceTombstones", "metadata"};
// A name's index in the list is the member number that read_project switches on, and its position
// when the record is written as a list. Reordering or inserting a name therefore means renumbering
// the cases; the same holds for the shapes below.
constexpr RecordShape projectShape{"struct Project", "struct Project with 14 elements", projectMembers};

constexpr std::string_view headerMembers[] = {"format", "schemaVersion", "minimumReaderVersion"};
// The three names are also the first three of projectMembers and are read with the same types
// there, so a change to one of them concerns both shapes.
constexpr RecordShape headerShape{"struct Header", "struct Header with 3 elements", headerMembers, 0, true};

constexpr std::string_view mediaMembers[] = {"id", "relativePath", "fingerprint", "durationMs"};
constexpr RecordShape mediaShape{"struct MediaAsset", "struct MediaAsset with 4 elements", mediaMembers};

constexpr std::string_view trackMembers[] = {"name", "language", "role", "hidden", "locked", "style"};
// The numbers given to optional_members are indexes from 0, so {1} marks "language". The decoder
// reads the same member through optional(), which lets an explicit null stand for no value.
constexpr RecordShape trackShape{"struct Track", "struct Track with 6 elements", trackMembers, optional_members({1})};

constexpr std::string_view clipMembers[] = {"trackId", "content", "style", "timingGroup"};
// Indexes 2 and 3 are "style" and "timingGroup"; a clip without them takes its track's style and
// belongs to no timing group.
constexpr RecordShape clipShape{"struct Clip", "struct Clip with 4 elements", clipMembers, optional_members({2, 3})};

constexpr std::string_view styleMembers[] = {"fontSize",     "positionX",      "positionY",
                                             "textColor",    "outlineColor",   "outlineWidth",
                                             "darkBackground", "fontFamily",   "bold"};
constexpr RecordShape styleShape{"struct Style", "struct Style with 9 elements", styleMembers, optional_members({7})};

constexpr std::string_view timeRangeMembers[] = {"startMs", "endMs"};
constexpr RecordShape timeRangeShape{"struct TimeRange", "struct TimeRange with 2 elements", timeRangeMembers};

constexpr std::string_view sourceRunMembers[] = {"targetTrackIds", "generation", "checkpoint", "cues"};
constexpr RecordShape sourceRunShape{"struct SourceRun", "struct SourceRun with 4 elements", sourceRunMembers};

constexpr std::string_view sourceCueMembers[] = {"range", "texts"};
constexpr RecordShape sourceCueShape{"struct SourceCue", "struct SourceCue with 2 elements", sourceCueMembers};

constexpr std::string_view manualMembers[] = {"text", "range"};
constexpr RecordShape manualShape{"struct variant Content::Manual", "struct variant Content::Manual with 2 elements",
                                  manualMembers};
constexpr std::string_view sourceMembers[] = {"runId", "generation", "cueId", "textOverride", "timingOverride"};
// Indexes 3 and 4 are the two overrides; the ids and the generation that bind a clip to its cue
// are not optional.
constexpr RecordShape sourceShape{"struct variant Content::Source", "struct variant Content::Source with 5 elements",
                                  sourceMembers, optional_members({3, 4})};

constexpr std::string_view contentKinds[] = {"manual", "source"};
// A kind's number is its index in contentKinds, 0 for manual and 1 for source, and contentBody
// branches on it. The bound 2 in the phrase is the length of that list.
constexpr TaggedShape contentShape{"internally tagged enum Content", contentKinds, "variant index 0 <= i < 2"};
constexpr std::string_view roleNames[] = {"source", "translation", "custom"};

// The lookup itself is done by track_role_from_name; roleNames only supplies the expected names
// for the error, so the two must list the same roles.
TrackRole roleNamed(std::string_view name) {
    if (const auto role = track_role_from_name(name))
        return *role;
    throw DecodingError::unknown_variant(name, roleNames);
}

// --- Held forms: a BufferedValue, held by a tagged record or converted from a parsed value ---------------

template <class F>
TimeRange timeRange(typename F::In in);
// F occurs in the parameters only as F::In, from which it cannot be deduced, so callers name it:
// optional<F>(v, F::text).
template <class F, class Read>
auto optional(typename F::In in, Read&& read) -> std::optional<decltype(read(in))>;
// Declared ahead because Held::content calls it while its definition in turn decodes through Held.
Content contentBody(TaggedValue tagged);

// Every record below a tagged record, and the members of a tagged record itself.
struct Held {
    using In = BufferedValue&;

    template <class Member>
    static void record(BufferedValue& value, const RecordShape& shape, Member&& readMember) {
        held::read_record(value, shape, readMember);
    }
    static std::string text(BufferedValue& value) { return held::read_text(value); }
    static bool boolean(BufferedValue& value) { return held::read_boolean(value); }
    static std::uint32_t u32(BufferedValue& value) { return held::read_u32(value); }
    static std::uint64_t u64(BufferedValue& value) { return held::read_u64(value); }
    static std::int64_t i64(BufferedValue& value) { return held::read_i64(value); }
    static double f64(BufferedValue& value) { return held::read_f64(value); }
    // Only a test: a held null needs no consuming, unlike one in the reader's text, where takeNull
    // has to step past it.
    static bool takeNull(BufferedValue& value) { return held::is_null(value); }
    template <class Entry>
    static void map(BufferedValue& value, Entry&& readEntry) {
        held::read_map(value, [&](std::string&& key, BufferedValue& entry) { readEntry(std::move(key), entry); });
    }
    template <class Element>
    static void list(BufferedValue& value, Element&& readElement) {
        held::read_list(value, [&](BufferedValue& element) { readElement(element); });
    }

    // A role comes as its name, "custom", or as an object with that name as its single key,
    // {"custom": null}.
    static TrackRole trackRole(BufferedValue& value) {
        switch (value.kind()) {
        case BufferedValue::Kind::text:
            return roleNamed(value.as_text());
        case BufferedValue::Kind::object: {
            auto& members = value.as_object();
            // The count is checked before the name, which also makes front() valid below: an empty
            // object and one with two keys both fail here.
            if (members.size() != 1)
                throw DecodingError::invalid_value(json::describe_map(), "map with a single key");
            // The name is decoded before its value is looked at, so {"other": 5} is reported as an
            // unknown role and not as a wrong unit.
            const TrackRole role = roleNamed(members.front().first);
            BufferedValue& unit = members.front().second;
            // Held values take an empty object for the unit as well as null.
            if (unit.kind() == BufferedValue::Kind::null ||
                (unit.kind() == BufferedValue::Kind::object && unit.as_object().empty()))
                return role;
            throw DecodingError::invalid_type(unit.describe(), "unit");
        }
        default:
            throw DecodingError::invalid_type(value.describe(), "string or map");
        }
    }

    static Content content(BufferedValue& value) { return contentBody(tagged_from_buffered(value, contentShape)); }
};

// --- Parsed-value form: a JsonValue, through the value record machinery -----------------------------------

struct Value {
    using In = json::JsonValue&;

    template <class Member>
    static void record(json::JsonValue& value, const RecordShape& shape, Member&& readMember) {
        // The value is given up to the record reader, so the caller must not read it again.
        // Members arrive as rvalues, but the named `v` is an lvalue and so fits In, which lets the
        // same decoders serve all three inputs.
        json::record_from_json_value(std::move(value), shape,
                                     [&](std::size_t member, json::JsonValue&& v) { readMember(member, v); });
    }
    // The text may be moved out instead of copied, so a member is to be read once only.
    static std::string text(json::JsonValue& value) { return json::text_from_value(std::move(value)); }
    static bool boolean(json::JsonValue& value) { return json::boolean_from_value(value); }
    static std::uint32_t u32(json::JsonValue& value) { return json::u32_from_value(value); }
    static std::uint64_t u64(json::JsonValue& value) { return json::u64_from_value(value); }
    static std::int64_t i64(json::JsonValue& value) { return json::i64_from_value(value); }
    static double f64(json::JsonValue& value) { return json::f64_from_value(value); }
    static bool takeNull(json::JsonValue& value) { return value.is_null(); }
    template <class Entry>
    static void map(json::JsonValue& value, Entry&& readEntry) {
        // The kind is tested first because as_object() is meant for objects; a mismatch is
        // reported with a description of what was found.
        if (value.kind() != json::JsonValue::Kind::object)
            throw DecodingError::invalid_type(json::describe_value(value), json::expected::map);
        // The key is copied, while the member is passed as a mutable reference so that the entry's
        // decoder can move text out of it.
        for (auto& [name, member] : value.as_object())
            readEntry(std::string(name), member);
    }
    template <class Element>
    static void list(json::JsonValue& value, Element&& readElement) {
        if (value.kind() != json::JsonValue::Kind::array)
            throw DecodingError::invalid_type(json::describe_value(value), json::expected::sequence);
        for (auto& element : value.as_array())
            readElement(element);
    }
    static TrackRole trackRole(json::JsonValue& value) {
        switch (value.kind()) {
        case json::JsonValue::Kind::text:
            return roleNamed(value.as_text());
        case json::JsonValue::Kind::object: {
            const auto& members = value.as_object();
            // With exactly one member ensured, begin() can be dereferenced for both the name and
            // its value.
            if (members.size() != 1)
                throw DecodingError::invalid_value(json::describe_map(), "map with a single key");
            const TrackRole role = roleNamed(members.begin()->first);
            // Unlike held values, a parsed value takes only null for the unit.
            if (!members.begin()->second.is_null())
                throw DecodingError::invalid_type(json::describe_value(members.begin()->second), "unit");
            return role;
        }
        default:
            throw DecodingError::invalid_type(json::describe_value(value), "string or map");
        }
    }
    // The kind by name only; the members are held and decoded like those of any tagged record.
    static Content content(json::JsonValue& value) { return contentBody(tagged_from_json_value(value, contentShape)); }
};

// --- Direct form ------------------------------------------------------------------------------------------

Content contentDirect(json::Reader& reader);
// Declared before Direct, whose members forward to it and to contentDirect.
TrackRole trackRoleDirect(json::Reader& reader);

struct Direct {
    using In = json::Reader&;

    template <class Member>
    static void record(json::Reader& reader, const RecordShape& shape, Member&& readMember) {
        json::read_record(reader, shape, readMember);
    }
    static std::string text(json::Reader& reader) { return json::read_text(reader); }
    static bool boolean(json::Reader& reader) { return json::read_boolean(reader); }
    static std::uint32_t u32(json::Reader& reader) { return json::read_u32(reader); }
    static std::uint64_t u64(json::Reader& reader) { return json::read_u64(reader); }
    static std::int64_t i64(json::Reader& reader) { return json::read_i64(reader); }
    static double f64(json::Reader& reader) { return json::read_f64(reader); }
    // On true the null has been consumed; on false nothing has, so the decoder called next starts
    // at the value's first byte.
    static bool takeNull(json::Reader& reader) {
        // No other JSON value begins with "n", so one byte decides; a misspelt word such as "nul"
        // is then left for read_literal to refuse.
        if (reader.peek_nonblank() != 'n')
            return false;
        reader.read_literal("null");
        return true;
    }
    template <class Entry>
    static void map(json::Reader& reader, Entry&& readEntry) {
        json::read_map(reader, [&](std::string&& name, json::Reader& r) { readEntry(std::move(name), r); });
    }
    template <class Element>
    static void list(json::Reader& reader, Element&& readElement) {
        json::read_list(reader, [&](json::Reader& r) { readElement(r); });
    }
    static TrackRole trackRole(json::Reader& reader) { return trackRoleDirect(reader); }
    static Content content(json::Reader& reader) { return contentDirect(reader); }
};

// --- Record decoders, once for every form -------------------------------------------------------------------

template <class F, class Read>
auto optional(typename F::In in, Read&& read) -> std::optional<decltype(read(in))> {
    // The null test has to come first: for a reader it consumes the null, and `read` would
    // otherwise meet a null where it expects a value.
    if (F::takeNull(in))
        return std::nullopt;
    return read(in);
}

// Elements are inserted one by one with no check for repeats, so a list that names the same text
// twice is not refused here.
template <class F>
TextSet textSet(typename F::In in) {
    TextSet texts;
    F::list(in, [&](typename F::In element) { texts.insert(F::text(element)); });
    return texts;
}

// Only the types of the two members are checked; the ends are not compared with each other.
template <class F>
TimeRange timeRange(typename F::In in) {
    TimeRange range;
    // Two members make a switch unnecessary: number 0 is startMs, and the other can only be endMs.
    F::record(in, timeRangeShape, [&](std::size_t member, typename F::In v) {
        (member == 0 ? range.startMs : range.endMs) = F::i64(v);
    });
    return range;
}

// The case numbers follow styleMembers. Sizes, positions and colours are taken as given, with no
// range or format check at this point.
template <class F>
Style style(typename F::In in) {
    Style style;
    F::record(in, styleShape, [&](std::size_t member, typename F::In v) {
        switch (member) {
        case 0: style.fontSize = F::f64(v); break;
        case 1: style.positionX = F::f64(v); break;
        case 2: style.positionY = F::f64(v); break;
        case 3: style.textColor = F::text(v); break;
        case 4: style.outlineColor = F::text(v); break;
        case 5: style.outlineWidth = F::f64(v); break;
        case 6: style.darkBackground = F::boolean(v); break;
        // The only member of a style that may be null, which leaves the font family unset.
        case 7: style.fontFamily = optional<F>(v, F::text); break;
        case 8: style.bold = F::boolean(v); break;
        }
    });
    return style;
}

template <class F>
Track track(typename F::In in) {
    Track track;
    F::record(in, trackShape, [&](std::size_t member, typename F::In v) {
        switch (member) {
        case 0: track.name = F::text(v); break;
        case 1: track.language = optional<F>(v, F::text); break;
        // F::trackRole is supplied per input because the forms differ in detail: the held one
        // takes an empty object where the other two insist on null.
        case 2: track.role = F::trackRole(v); break;
        case 3: track.hidden = F::boolean(v); break;
        case 4: track.locked = F::boolean(v); break;
        case 5: track.style = style<F>(v); break;
        }
    });
    return track;
}

template <class F>
MediaAsset mediaAsset(typename F::In in) {
    MediaAsset media;
    F::record(in, mediaShape, [&](std::size_t member, typename F::In v) {
        switch (member) {
        case 0: media.id = F::text(v); break;
        case 1: media.relativePath = F::text(v); break;
        case 2: media.fingerprint = F::text(v); break;
        case 3: media.durationMs = F::i64(v); break;
        }
    });
    return media;
}

template <class F>
Clip clip(typename F::In in) {
    Clip clip;
    F::record(in, clipShape, [&](std::size_t member, typename F::In v) {
        switch (member) {
        case 0: clip.trackId = F::text(v); break;
        // Whatever F is, the content's own members are decoded as held values from here down; the
        // clip's other members stay with F.
        case 1: clip.content = F::content(v); break;
        // style<F> is passed on as a function and called only when the member is not null, so null
        // means that the clip has no style of its own.
        case 2: clip.style = optional<F>(v, style<F>); break;
        case 3: clip.timingGroup = optional<F>(v, F::text); break;
        }
    });
    return clip;
}

template <class F>
SourceCue sourceCue(typename F::In in) {
    SourceCue cue;
    F::record(in, sourceCueShape, [&](std::size_t member, typename F::In v) {
        // Member 0 is the range and the rest of the callback handles the only other member, the
        // map from track id to text.
        if (member == 0) {
            cue.range = timeRange<F>(v);
            return;
        }
        // Should a track id arrive twice, the later text replaces the earlier: {"t1": "a", "t1":
        // "b"} leaves "b".
        F::map(v, [&](std::string&& trackId, typename F::In text) { cue.texts.insert_or_assign(std::move(trackId), F::text(text)); });
    });
    return cue;
}

// Decodes the run with all its cues, each through sourceCue with the same F, so one call walks the
// whole subtree. The ids in targetTrackIds are not compared with the track ids used in the cues.
template <class F>
SourceRun sourceRun(typename F::In in) {
    SourceRun run;
    F::record(in, sourceRunShape, [&](std::size_t member, typename F::In v) {
        switch (member) {
        case 0: run.targetTrackIds = textSet<F>(v); break;
        case 1: run.generation = F::u32(v); break;
        // The checkpoint is read with 64 bits, the generation with 32, so a generation of
        // 4294967296 does not fit.
        case 2: run.checkpoint = F::u64(v); break;
        case 3:
            // A cue id that arrives again replaces the whole earlier cue; the texts of the two are
            // not merged.
            F::map(v, [&](std::string&& cueId, typename F::In cue) {
                run.cues.insert_or_assign(std::move(cueId), sourceCue<F>(cue));
            });
            break;
        }
    });
    return run;
}

// Takes the tagged value by value and so owns the held body, which the readers may empty as they
// go. The kind was already matched against contentKinds, so it is 0 or 1 here.
Content contentBody(TaggedValue tagged) {
    using H = Held;
    BufferedValue& body = tagged.body;
    // Anything but 0 falls through to the source variant, so a third kind needs a branch of its
    // own, or its members would be decoded against sourceShape.
    if (tagged.kind == 0) {
        ManualContent manual;
        H::record(body, manualShape, [&](std::size_t member, BufferedValue& v) {
            if (member == 0)
                manual.text = H::text(v);
            else
                manual.range = timeRange<H>(v);
        });
        return manual;
    }
    SourceContent source;
    H::record(body, sourceShape, [&](std::size_t member, BufferedValue& v) {
        switch (member) {
        case 0: source.runId = H::text(v); break;
        case 1: source.generation = H::u32(v); break;
        case 2: source.cueId = H::text(v); break;
        // A null override is the same as none; an empty string is an override and makes the clip
        // show no text.
        case 3: source.textOverride = optional<H>(v, H::text); break;
        case 4: source.timingOverride = optional<H>(v, timeRange<H>); break;
        }
    });
    return source;
}

// Adds the reader's position to an error raised by code that has no reader, such as roleNamed. It
// must be called before anything more is read, or the position would point past the name. Being
// noreturn, it lets the catch blocks end without a return.
[[noreturn]] void failPositioned(json::Reader& reader, DecodingError error) {
    reader.give_position(error);
    throw error;
}

// Failures in the held members have no position of their own; the record holding the content gives one.
Content contentDirect(json::Reader& reader) { return contentBody(read_tagged(reader, contentShape)); }

// Accepts the same two spellings as the other forms, but checks them byte by byte, so that each
// failure is raised where the reader stands.
TrackRole trackRoleDirect(json::Reader& reader) {
    switch (reader.peek_nonblank()) {
    case '"': {
        // A view, not a copy: it is used up by roleNamed before the reader is asked for anything
        // else.
        const std::string_view name = reader.read_string();
        try {
            return roleNamed(name);
        } catch (DecodingError& error) {
            failPositioned(reader, std::move(error));
        }
    }
    case '{': {
        // The guard has also taken the opening brace, so the byte looked at next is the first one
        // inside the object.
        json::Reader::Nesting nesting(reader);
        // The key is checked before read_string so that each case has its own message: "{}" gives
        // expected_value, {5: null} gives key_must_be_string, and text that ends here gives
        // eof_object.
        switch (reader.peek_nonblank()) {
        case '"': break;
        case -1: reader.fail_at_peek(json::message::eof_object);
        case '}': reader.fail_at_peek(json::message::expected_value);
        default: reader.fail_at_peek(json::message::key_must_be_string);
        }
        // Kept until the closing brace has been seen, since the object may still turn out to be
        // malformed after a good name.
        TrackRole role{};
        {
            const std::string_view name = reader.read_string();
            try {
                role = roleNamed(name);
            } catch (DecodingError& error) {
                failPositioned(reader, std::move(error));
            }
        }
        reader.take_colon();
        // Only null passes for the unit, so {"custom": {}} fails here although the held form
        // accepts it.
        if (reader.peek_nonblank() == 'n')
            reader.read_literal("null");
        else
            reader.fail_invalid_type("unit");
        // A comma is refused like any other byte, which is how a second key is caught: {"custom":
        // null, "source": null} fails just after the first null.
        switch (reader.peek_nonblank()) {
        // The closing brace was only looked at so far; it has to be consumed, or the record around
        // the role would take it for its own end.
        case '}': reader.advance(); return role;
        case -1: reader.fail_at_peek(json::message::eof_object);
        default: reader.fail_at_peek(json::message::expected_value);
        }
    }
    case -1:
        reader.fail_at_peek(json::message::eof_value);
    default:
        // Any other start, such as a number, is reported as expected_value, whereas the held and
        // parsed forms name the type they found.
        reader.fail_at_peek(json::message::expected_value);
    }
}

using Buffered = Held;

} // namespace

// --- Direct form ------------------------------------------------------------------------------------------

TimeRange read_time_range(json::Reader& reader) { return timeRange<Direct>(reader); }
Style read_style(json::Reader& reader) { return style<Direct>(reader); }
// Roles and content have no decoder template of their own, so these two readers call the direct
// functions instead of instantiating one.
TrackRole read_track_role(json::Reader& reader) { return trackRoleDirect(reader); }
Track read_track(json::Reader& reader) { return track<Direct>(reader); }
MediaAsset read_media_asset(json::Reader& reader) { return mediaAsset<Direct>(reader); }
Content read_content(json::Reader& reader) { return contentDirect(reader); }
Clip read_clip(json::Reader& reader) { return clip<Direct>(reader); }
SourceCue read_source_cue(json::Reader& reader) { return sourceCue<Direct>(reader); }
SourceRun read_source_run(json::Reader& reader) { return sourceRun<Direct>(reader); }

// Reads only the format name and the two version numbers and does not judge them; whether a
// document can be opened is for the caller to decide.
Header read_header(json::Reader& reader) {
    Header header;
    json::read_record(reader, headerShape, [&](std::size_t member, json::Reader& r) {
        switch (member) {
        case 0: header.format = json::read_text(r); break;
        case 1: header.schemaVersion = json::read_u32(r); break;
        case 2: header.minimumReaderVersion = json::read_u32(r); break;
        }
    });
    return header;
}

// Decodes a project from text only; there is no held or parsed form of it. The result has the
// right types but is not validated: track and clip ids that refer to nothing, for instance, pass
// through here.
Project read_project(json::Reader& reader) {
    Project project;
    json::read_record(reader, projectShape, [&](std::size_t member, json::Reader& r) {
        switch (member) {
        case 0: project.format = json::read_text(r); break;
        case 1: project.schemaVersion = json::read_u32(r); break;
        case 2: project.minimumReaderVersion = json::read_u32(r); break;
        // Capabilities are collected whatever they are called; an unfamiliar one is no error at
        // this stage.
        case 3: project.requiredCapabilities = textSet<Direct>(r); break;
        case 4: project.projectId = json::read_text(r); break;
        case 5: project.name = json::read_text(r); break;
        case 6: project.media = mediaAsset<Direct>(r); break;
        case 7: project.sequenceId = json::read_text(r); break;
        case 8:
            // The map's key is the track's id, which the Track record itself does not contain. A
            // repeated id keeps the track read last, and the same goes for clips below.
            json::read_map(r, [&](std::string&& id, json::Reader& v) { project.tracks.insert_or_assign(std::move(id), track<Direct>(v)); });
            break;
        // A vector, because the order carries the meaning here; repeated ids are kept too, and
        // nothing compares the list with the keys of `tracks`.
        case 9: project.trackOrder = json::read_vector(r, json::read_text); break;
        case 10:
            json::read_map(r, [&](std::string&& id, json::Reader& v) { project.clips.insert_or_assign(std::move(id), clip<Direct>(v)); });
            break;
        case 11: project.linkTiming = json::read_boolean(r); break;
        case 12: project.sourceTombstones = textSet<Direct>(r); break;
        case 13:
            json::read_map(r, [&](std::string&& name, json::Reader& v) {
                // Metadata values may be of any JSON type and are kept as parsed trees, with no
                // shape applied to them.
                project.metadata.insert_or_assign(std::move(name), json::read_json_value(v));
            });
            break;
        }
    });
    return project;
}

// --- Buffered form ------------------------------------------------------------------------------------------

TimeRange time_range_from_buffered(BufferedValue& value) { return timeRange<Buffered>(value); }
// The value is taken by mutable reference and its texts may be moved out, so the caller should
// treat it as used up after any of these functions.
Style style_from_buffered(BufferedValue& value) { return style<Buffered>(value); }
TrackRole track_role_from_buffered(BufferedValue& value) { return Buffered::trackRole(value); }
Track track_from_buffered(BufferedValue& value) { return track<Buffered>(value); }
Content content_from_buffered(BufferedValue& value) { return Held::content(value); }
Clip clip_from_buffered(BufferedValue& value) { return clip<Buffered>(value); }
SourceCue source_cue_from_buffered(BufferedValue& value) { return sourceCue<Buffered>(value); }

// --- Parsed-value form --------------------------------------------------------------------------------------

TimeRange time_range_from_json_value(json::JsonValue value) { return timeRange<Value>(value); }
// Taken by value because the Value decoders consume what they read: a caller that still needs the
// tree passes a copy, and one that does not can move it in.
Style style_from_json_value(json::JsonValue value) { return style<Value>(value); }
TrackRole track_role_from_json_value(json::JsonValue value) { return Value::trackRole(value); }
Track track_from_json_value(json::JsonValue value) { return track<Value>(value); }
MediaAsset media_asset_from_json_value(json::JsonValue value) { return mediaAsset<Value>(value); }
// The clip's content inside a parsed value goes through this same path, so both report errors
// alike.
Content content_from_json_value(json::JsonValue value) { return Value::content(value); }
Clip clip_from_json_value(json::JsonValue value) { return clip<Value>(value); }

// Decodes the kind alone, by name: "manual" gives 0 and "source" gives 1. A number is refused even
// if it is a valid index, as an invalid type and not as an unknown variant.
int read_content_kind_from_value(const json::JsonValue& value) {
    if (value.kind() == json::JsonValue::Kind::text) {
        // The index found is the kind's number, so the result agrees with TaggedValue::kind as
        // long as both use contentKinds.
        const std::size_t kind = json::find_member(contentKinds, value.as_text());
        if (kind == json::no_member)
            throw DecodingError::unknown_variant(value.as_text(), contentKinds);
        return static_cast<int>(kind);
    }
    throw DecodingError::invalid_type(json::describe_value(value), json::expected::variant_identifier);
}

// --- Whole texts ------------------------------------------------------------------------------------------

Project project_from_json(std::string_view bytes) {
    // InputForm::bytes is used since the caller's text is not known to be valid UTF-8. Nothing is
    // returned unless the whole input decodes.
    return json::decode_whole(bytes, json::InputForm::bytes, read_project);
}

Header header_from_json(std::string_view bytes) {
    return json::decode_whole(bytes, json::InputForm::bytes, read_header);
}

SourcesMap sources_map_from_json(std::string_view text) {
    // Read as bytes although the store wrote it: what comes back from disk is checked for UTF-8 too.
    return json::decode_whole(text, json::InputForm::bytes, [](json::Reader& reader) {
        // The top level is keyed by run id and has no fixed members, so it is read as a map
        // without a shape.
        SourcesMap sources;
        Direct::map(reader, [&](std::string&& runId, json::Reader& run) {
            // `run` is the same reader, now standing at the run's value, so sourceRun must consume
            // exactly that value before the next key is read. A repeated run id keeps the later
            // run.
            sources.insert_or_assign(std::move(runId), sourceRun<Direct>(run));
        });
        return sources;
    });
}

} // namespace editor_core::model
