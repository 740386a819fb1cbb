// Reading a stored patch text: a JSON array of changes; each presence is tagged by "presence" with its
// content in "value" (either order, other members skipped), or given as a [kind, content] pair.

#include "editor_core/json/Record.h"
#include "editor_core/patch/Patch.h"

#include <optional>

// GCC 12 reports moves of a JsonValue into an optional as maybe-uninitialized reads of the variant's
// storage; the moved-from value is always initialized.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace editor_core::patch {
namespace {

using json::DecodingError;
using json::JsonValue;
using json::Reader;

// read_change picks members by their position in this list (path 0, before 1, after 2), so a new
// order here needs the same order in its switch.
constexpr std::string_view change_members[] = {"path", "before", "after"};
constexpr json::RecordShape change_shape{"struct Change", "struct Change with 3 elements", change_members};

// Serves only the unknown-variant message; the matching is done by the literals in kind_named, so
// a new kind has to go into both.
constexpr std::string_view presence_kinds[] = {"absent", "present"};
constexpr std::string_view presence_phrase = "adjacently tagged enum Presence";

enum class Kind { absent, present };

Kind kind_named(std::string_view name) {
    if (name == "absent") {
        return Kind::absent;
    }
    if (name == "present") {
        return Kind::present;
    }
    throw DecodingError::unknown_variant(name, presence_kinds);
}

// Errors made inside a container read directly get the position after that container's own end.
template <class Body>
void positioned_within(Reader& reader, char closing, Body&& body) {
    try {
        body();
    } catch (DecodingError& error) {
        // An error that already has a position keeps it, so with containers inside one another the
        // innermost one that catches it decides the place.
        if (!error.has_position()) {
            // Settling moves the reader to the end of the container, so it has to come before the
            // position is taken.
            reader.settle_after_error(closing);
            reader.give_position(error);
        }
        throw;
    }
}

// The tag: "absent" or "present", or an object whose single member names one of them with null.
Kind read_presence_kind(Reader& reader) {
    const int c = reader.peek_nonblank();
    if (c == '"') {
        return kind_named(reader.read_string());
    }
    if (c == -1) {
        reader.fail_at_peek(json::message::eof_value);
    }
    if (c != '{') {
        reader.fail_at_peek(json::message::expected_value);
    }
    // Nesting also steps over the opening brace: the next peek already sees the first key or the
    // closing brace.
    Reader::Nesting nesting(reader);
    const int first = reader.peek_nonblank();
    if (first == -1) {
        reader.fail_at_peek(json::message::eof_object);
    }
    if (first == '}') {
        reader.fail_at_peek(json::message::expected_value);
    }
    if (first != '"') {
        reader.fail_at_peek(json::message::key_must_be_string);
    }
    const Kind kind = kind_named(reader.read_string());
    reader.take_colon();
    // Peeking first makes {"present":1} report a wrong type, integer `1` where unit is expected.
    if (reader.peek_nonblank() != 'n') {
        reader.fail_invalid_type("unit");
    }
    reader.read_literal("null");
    // A comma here means a second member, so {"present":null,"absent":null} fails with "expected
    // value".
    const int end = reader.peek_nonblank();
    if (end == '}') {
        reader.advance();
        return kind;
    }
    reader.fail_at_peek(end == -1 ? json::message::eof_object : json::message::expected_value);
}

// Present keeps whatever content it is given, null included, so a present null stays distinct from
// absent. Absent takes null alone.
Presence content_for(Kind kind, JsonValue&& content) {
    if (kind == Kind::present) {
        Presence presence;
        presence.value.emplace(std::move(content));
        return presence;
    }
    if (!content.is_null()) {
        throw DecodingError::invalid_type(json::describe_value(content), "unit variant Presence::Absent");
    }
    return Presence::absent();
}

// Either member may come first. With {"value":1,"presence":"present"} the 1 waits in held, and the
// tag then turns it into the result; in the other order the content is converted as soon as it is
// read.
Presence read_presence_object(Reader& reader) {
    Reader::Nesting nesting(reader);
    Presence result;
    positioned_within(reader, '}', [&] {
        std::optional<Kind> kind;
        std::optional<JsonValue> held; // content met before the tag
        // held cannot answer this, as it stays empty when the tag came first and is cleared once
        // used; a second "value" would slip through.
        bool contentTaken = false;
        bool first = true;
        while (reader.next_member(first)) {
            const std::string_view name = reader.read_string();
            if (name == "presence") {
                if (kind) {
                    throw DecodingError::duplicate_field("presence");
                }
                reader.take_colon();
                kind = read_presence_kind(reader);
                if (held) {
                    result = content_for(*kind, std::move(*held));
                    held.reset();
                }
            } else if (name == "value") {
                if (contentTaken) {
                    throw DecodingError::duplicate_field("value");
                }
                reader.take_colon();
                JsonValue content = json::read_json_value(reader);
                contentTaken = true;
                if (kind) {
                    result = content_for(*kind, std::move(content));
                } else {
                    held = std::move(content);
                }
            } else {
                reader.take_colon();
                reader.skip_value();
            }
        }
        // Tested before the content, so {} reports the missing "presence" and not a missing
        // "value".
        if (!kind) {
            throw DecodingError::missing_field("presence");
        }
        if (!contentTaken) {
            // An absent place may leave "value" out; a present one may not, since null would be a
            // value of its own.
            if (*kind == Kind::present) {
                throw DecodingError::missing_field("value");
            }
            result = Presence::absent();
        }
        reader.advance(); // '}'
    });
    return result;
}

// The order is fixed here: a tag, then its content. Unlike in the object form, the tag must be a
// plain string, and ["absent"] without its null is too short.
Presence read_presence_array(Reader& reader) {
    Reader::Nesting nesting(reader);
    Presence result;
    positioned_within(reader, ']', [&] {
        bool first = true;
        if (!reader.next_element(first)) {
            throw DecodingError::invalid_length(0, presence_phrase);
        }
        if (reader.peek_nonblank() != '"') {
            reader.fail_invalid_type(json::expected::variant_identifier);
        }
        const Kind kind = kind_named(reader.read_string());
        if (!reader.next_element(first)) {
            throw DecodingError::invalid_length(1, presence_phrase);
        }
        result = content_for(kind, json::read_json_value(reader));
        reader.end_record_array();
    });
    return result;
}

Presence read_presence(Reader& reader) {
    switch (reader.peek_nonblank()) {
    case '{': return read_presence_object(reader);
    case '[': return read_presence_array(reader);
    default: reader.fail_invalid_type(presence_phrase);
    }
}

Change read_change(Reader& reader) {
    Change change;
    // read_record takes a change as an object or as an array of three, and calls back with the
    // member's index in both.
    json::read_record(reader, change_shape, [&](std::size_t member, Reader& r) {
        switch (member) {
        case 0: change.path = json::read_vector(r, json::read_text); break;
        case 1: change.before = read_presence(r); break;
        default: change.after = read_presence(r); break;
        }
    });
    return change;
}

} // namespace

// decode_whole also refuses text left over after the list, such as "[] x".
std::vector<Change> Change::from_json_list(std::string_view text) {
    return json::decode_whole(text, json::InputForm::text,
                              [](Reader& reader) { return json::read_vector(reader, read_change); });
}

} // namespace editor_core::patch
