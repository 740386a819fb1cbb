#include "editor_core/command/Codec.h"
#include "editor_core/command/Command.h"
#include "editor_core/json/DecodingError.h"
#include "editor_core/json/Record.h"
#include "editor_core/model/Decode.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>
#include <string>
#include <utility>

namespace editor_core::command {
namespace {

using json::DecodingError;
using json::RecordShape;
using model::BufferedValue;

constexpr std::string_view kindMember = "kind";

constexpr std::uint64_t bit(std::size_t index) { return std::uint64_t{1} << index; }

// --- Phrases derived from the member lists --------------------------------------------------------------

std::string elementCount(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " element" : " elements");
}

std::string surplusPhrase(std::size_t count) { return elementCount(count) + " in sequence"; }

// "setText" is "SetText" in the phrases that name a variant.
std::string pascal(std::string_view kind) {
    std::string name(kind);
    if (!name.empty())
        name.front() = static_cast<char>(std::toupper(static_cast<unsigned char>(name.front())));
    return name;
}

template <class Union>
std::string_view unionPhrase() {
    static const std::string phrase = "internally tagged enum " + std::string(UnionName<Union>::value);
    return phrase;
}

template <class Union>
std::string_view variantIndexPhrase() {
    static const std::string phrase = "variant index 0 <= i < " + std::to_string(std::variant_size_v<Union>);
    return phrase;
}

// The shape of one kind's members: "struct variant Edit::SetText with 2 elements" for a short array.
template <class Union, class Kind>
const RecordShape& kindShape() {
    static const std::string arrayPhrase = "struct variant " + std::string(UnionName<Union>::value) +
                                           "::" + pascal(Kind::kind) + " with " + elementCount(field_count<Kind>);
    static const RecordShape shape{"", arrayPhrase, field_names<Kind>, optional_field_mask<Kind>};
    return shape;
}

template <class Record>
const RecordShape& recordShape() {
    static const std::string phrase = "struct " + std::string(Record::record);
    static const std::string arrayPhrase = phrase + " with " + elementCount(field_count<Record>);
    static const RecordShape shape{phrase, arrayPhrase, field_names<Record>, optional_field_mask<Record>};
    return shape;
}

// --- Records from held values ----------------------------------------------------------------------------

template <class ReadMember>
void heldRecord(BufferedValue& value, const RecordShape& shape, ReadMember&& readMember) {
    switch (value.kind()) {
    case BufferedValue::Kind::object: {
        std::uint64_t seen = 0;
        for (auto& [name, member] : value.as_object()) {
            const std::size_t index = json::find_member(shape.members, name);
            if (index == json::no_member)
                throw DecodingError::unknown_field(name, shape.members);
            if (seen & bit(index))
                throw DecodingError::duplicate_field(shape.members[index]);
            readMember(index, member);
            seen |= bit(index);
        }
        for (std::size_t i = 0; i < shape.members.size(); ++i)
            if (!(seen & bit(i)) && !(shape.optional_mask & bit(i)))
                throw DecodingError::missing_field(shape.members[i]);
        return;
    }
    case BufferedValue::Kind::list: {
        auto& list = value.as_list();
        for (std::size_t i = 0; i < shape.members.size(); ++i) {
            if (i >= list.size())
                throw DecodingError::invalid_length(list.size(), shape.array_phrase);
            readMember(i, list[i]);
        }
        // Surplus elements are counted, never decoded.
        if (list.size() > shape.members.size())
            throw DecodingError::invalid_length(list.size(), surplusPhrase(shape.members.size()));
        return;
    }
    default:
        throw DecodingError::invalid_type(value.describe(), shape.phrase);
    }
}

// Member values by type. Every overload is declared before the templates that reach them.
void decode(BufferedValue& value, std::string& out);
void decode(BufferedValue& value, bool& out);
void decode(BufferedValue& value, std::int64_t& out);
void decode(BufferedValue& value, std::uint32_t& out);
void decode(BufferedValue& value, std::uint64_t& out);
void decode(BufferedValue& value, double& out);
void decode(BufferedValue& value, std::vector<std::string>& out);
void decode(BufferedValue& value, std::vector<Edit>& out);
void decode(BufferedValue& value, OrderedMap<Track>& out);
void decode(BufferedValue& value, OrderedMap<Clip>& out);
void decode(BufferedValue& value, OrderedMap<SourceCue>& out);
void decode(BufferedValue& value, TimeRange& out);
void decode(BufferedValue& value, Track& out);
void decode(BufferedValue& value, Style& out);
void decode(BufferedValue& value, StylePatch& out);
template <class T>
void decode(BufferedValue& value, std::optional<T>& out);
template <class... Kinds>
void decode(BufferedValue& value, std::variant<Kinds...>& out);

template <class Record>
void decodeFields(BufferedValue& value, const RecordShape& shape, Record& record) {
    heldRecord(value, shape, [&](std::size_t index, BufferedValue& member) {
        visit_field<Record>(index, [&](const auto& field) { decode(member, record.*(field.member)); });
    });
}

// The members of one kind, from what its tagged record held. Kinds without members take anything in the
// object form and nothing in the array form.
template <class Union, class Kind>
Union decodeKind(BufferedValue& body) {
    Kind kind{};
    if constexpr (field_count<Kind> == 0) {
        if (body.kind() == BufferedValue::Kind::list && !body.as_list().empty())
            throw DecodingError::invalid_length(body.as_list().size(), surplusPhrase(0));
    } else {
        decodeFields(body, kindShape<Union, Kind>(), kind);
    }
    return Union(std::move(kind));
}

template <class Union>
Union decodeBody(std::size_t kind, BufferedValue& body) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        using Decoder = Union (*)(BufferedValue&);
        static constexpr std::array<Decoder, sizeof...(I)> decoders{
            &decodeKind<Union, std::variant_alternative_t<I, Union>>...};
        return decoders[kind](body);
    }(std::make_index_sequence<std::variant_size_v<Union>>{});
}

template <class Union>
std::size_t kindNamed(std::string_view name) {
    constexpr auto& names = kind_names<Union>;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name)
            return i;
    throw DecodingError::unknown_variant(name, names);
}

// A held kind: its name, or (held values only) its number.
template <class Union>
std::size_t heldKind(BufferedValue& kind) {
    switch (kind.kind()) {
    case BufferedValue::Kind::text:
        return kindNamed<Union>(kind.as_text());
    case BufferedValue::Kind::unsigned_integer:
        if (kind.as_unsigned() < std::variant_size_v<Union>)
            return static_cast<std::size_t>(kind.as_unsigned());
        throw DecodingError::invalid_value(kind.describe(), variantIndexPhrase<Union>());
    default:
        throw DecodingError::invalid_type(kind.describe(), json::expected::variant_identifier);
    }
}

// A tagged record from a held value: the kind is taken when met and every other member held until the
// record ends, so every fault of the kind comes before any fault of a member.
template <class Union>
Union decodeTagged(BufferedValue& value) {
    std::size_t kind = 0;
    bool haveKind = false;
    BufferedValue body;
    switch (value.kind()) {
    case BufferedValue::Kind::object: {
        BufferedValue::Object held;
        held.reserve(std::min<std::size_t>(value.as_object().size(), 16'384));
        for (auto& member : value.as_object()) {
            if (member.first == kindMember) {
                if (haveKind)
                    throw DecodingError::duplicate_field(kindMember);
                kind = heldKind<Union>(member.second);
                haveKind = true;
            } else {
                held.push_back(std::move(member));
            }
        }
        if (!haveKind)
            throw DecodingError::missing_field(kindMember);
        body = BufferedValue(std::move(held));
        break;
    }
    case BufferedValue::Kind::list: {
        auto& list = value.as_list();
        if (list.empty())
            throw DecodingError::missing_field(kindMember);
        kind = heldKind<Union>(list.front());
        body = BufferedValue(BufferedValue::List(std::make_move_iterator(list.begin() + 1),
                                                 std::make_move_iterator(list.end())));
        break;
    }
    default:
        throw DecodingError::invalid_type(value.describe(), unionPhrase<Union>());
    }
    return decodeBody<Union>(kind, body);
}

void decode(BufferedValue& value, std::string& out) {
    if (value.kind() != BufferedValue::Kind::text)
        throw DecodingError::invalid_type(value.describe(), json::expected::text);
    out = std::move(value.as_text());
}

void decode(BufferedValue& value, bool& out) {
    if (value.kind() != BufferedValue::Kind::boolean)
        throw DecodingError::invalid_type(value.describe(), json::expected::boolean);
    out = value.as_boolean();
}

std::uint64_t unsignedUpTo(BufferedValue& value, std::string_view phrase, std::uint64_t maximum) {
    switch (value.kind()) {
    case BufferedValue::Kind::unsigned_integer:
        if (value.as_unsigned() <= maximum)
            return value.as_unsigned();
        [[fallthrough]];
    case BufferedValue::Kind::signed_integer:
        throw DecodingError::invalid_value(value.describe(), phrase);
    default:
        throw DecodingError::invalid_type(value.describe(), phrase);
    }
}

void decode(BufferedValue& value, std::uint32_t& out) {
    out = static_cast<std::uint32_t>(
        unsignedUpTo(value, json::expected::u32, std::numeric_limits<std::uint32_t>::max()));
}

void decode(BufferedValue& value, std::uint64_t& out) {
    out = unsignedUpTo(value, json::expected::u64, std::numeric_limits<std::uint64_t>::max());
}

void decode(BufferedValue& value, std::int64_t& out) {
    switch (value.kind()) {
    case BufferedValue::Kind::unsigned_integer:
        if (value.as_unsigned() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            out = static_cast<std::int64_t>(value.as_unsigned());
            return;
        }
        throw DecodingError::invalid_value(value.describe(), json::expected::i64);
    case BufferedValue::Kind::signed_integer:
        out = value.as_signed();
        return;
    default:
        throw DecodingError::invalid_type(value.describe(), json::expected::i64);
    }
}

void decode(BufferedValue& value, double& out) {
    switch (value.kind()) {
    case BufferedValue::Kind::unsigned_integer: out = static_cast<double>(value.as_unsigned()); return;
    case BufferedValue::Kind::signed_integer: out = static_cast<double>(value.as_signed()); return;
    case BufferedValue::Kind::floating: out = value.as_double(); return;
    default: throw DecodingError::invalid_type(value.describe(), json::expected::f64);
    }
}

BufferedValue::List& heldList(BufferedValue& value) {
    if (value.kind() != BufferedValue::Kind::list)
        throw DecodingError::invalid_type(value.describe(), json::expected::sequence);
    return value.as_list();
}

void decode(BufferedValue& value, std::vector<std::string>& out) {
    auto& list = heldList(value);
    out.clear();
    // Room up front for about 1 MiB of elements at most; a longer list grows as it is read.
    out.reserve(std::min<std::size_t>(list.size(), (std::size_t{1} << 20) / sizeof(std::string)));
    for (auto& element : list)
        decode(element, out.emplace_back());
}

void decode(BufferedValue& value, std::vector<Edit>& out) { out = read_edit_list(heldList(value)); }

template <class Entry>
void heldMap(BufferedValue& value, Entry&& readEntry) {
    if (value.kind() != BufferedValue::Kind::object)
        throw DecodingError::invalid_type(value.describe(), json::expected::map);
    // A repeated key replaces the earlier entry.
    for (auto& [name, member] : value.as_object())
        readEntry(std::move(name), member);
}

void decode(BufferedValue& value, OrderedMap<Track>& out) {
    heldMap(value, [&](std::string&& id, BufferedValue& track) {
        out.insert_or_assign(std::move(id), model::track_from_buffered(track));
    });
}

void decode(BufferedValue& value, OrderedMap<Clip>& out) {
    heldMap(value, [&](std::string&& id, BufferedValue& clip) {
        out.insert_or_assign(std::move(id), model::clip_from_buffered(clip));
    });
}

void decode(BufferedValue& value, OrderedMap<SourceCue>& out) {
    heldMap(value, [&](std::string&& id, BufferedValue& cue) {
        out.insert_or_assign(std::move(id), model::source_cue_from_buffered(cue));
    });
}

void decode(BufferedValue& value, TimeRange& out) { out = model::time_range_from_buffered(value); }
void decode(BufferedValue& value, Track& out) { out = model::track_from_buffered(value); }
void decode(BufferedValue& value, Style& out) { out = model::style_from_buffered(value); }
void decode(BufferedValue& value, StylePatch& out) { decodeFields(value, recordShape<StylePatch>(), out); }

template <class T>
void decode(BufferedValue& value, std::optional<T>& out) {
    if (value.kind() == BufferedValue::Kind::null) {
        out.reset();
        return;
    }
    decode(value, out.emplace());
}

template <class... Kinds>
void decode(BufferedValue& value, std::variant<Kinds...>& out) {
    out = decodeTagged<std::variant<Kinds...>>(value);
}

// --- The command, straight from the text ---------------------------------------------------------------------

constexpr std::string_view commandMembers[] = {"protocolVersion", "commandId", "expectedRevision", "action"};
constexpr RecordShape commandShape{"struct Command", "struct Command with 4 elements", commandMembers};

[[noreturn]] void failPositioned(json::Reader& reader, DecodingError error) {
    reader.give_position(error);
    throw error;
}

// The action's kind, read from the text: a string naming a kind, nothing else (no numbers here).
std::size_t actionKind(json::Reader& reader) {
    if (reader.peek_nonblank() != '"')
        reader.fail_invalid_type(json::expected::variant_identifier);
    const std::string_view name = reader.read_string();
    try {
        return kindNamed<Action>(name);
    } catch (DecodingError& error) {
        failPositioned(reader, std::move(error));
    }
}

// Phase one reads the whole action value, taking the kind and holding every other member; phase two
// decodes the kind's members from what was held. Phase-two failures have no position of their own: the
// command record gives them the one it reaches after the action value.
Action readAction(json::Reader& reader) {
    std::size_t kind = 0;
    BufferedValue body;
    switch (reader.peek_nonblank()) {
    case '{': {
        json::Reader::Nesting nesting(reader);
        BufferedValue::Object held;
        bool haveKind = false;
        bool first = true;
        while (reader.next_member(first)) {
            std::string name(reader.read_string());
            if (name == kindMember) {
                if (haveKind)
                    failPositioned(reader, DecodingError::duplicate_field(kindMember));
                reader.take_colon();
                kind = actionKind(reader);
                haveKind = true;
            } else {
                reader.take_colon();
                held.emplace_back(std::move(name), model::read_buffered_value(reader));
            }
        }
        reader.advance(); // '}'
        if (!haveKind)
            failPositioned(reader, DecodingError::missing_field(kindMember));
        body = BufferedValue(std::move(held));
        break;
    }
    case '[': {
        json::Reader::Nesting nesting(reader);
        bool first = true;
        if (!reader.next_element(first)) {
            reader.advance(); // ']'
            failPositioned(reader, DecodingError::missing_field(kindMember));
        }
        kind = actionKind(reader);
        BufferedValue::List held;
        while (reader.next_element(first))
            held.push_back(model::read_buffered_value(reader));
        reader.advance(); // ']'
        body = BufferedValue(std::move(held));
        break;
    }
    default:
        reader.fail_invalid_type(unionPhrase<Action>());
    }
    return decodeBody<Action>(kind, body);
}

Command readCommand(json::Reader& reader) {
    Command command;
    json::read_record(reader, commandShape, [&](std::size_t member, json::Reader& r) {
        switch (member) {
        case 0: command.protocolVersion = json::read_u32(r); break;
        case 1: command.commandId = json::read_text(r); break;
        case 2: command.expectedRevision = json::read_text(r); break;
        case 3: command.action = readAction(r); break;
        }
    });
    return command;
}

} // namespace

Edit edit_from_buffered(BufferedValue& value) { return decodeTagged<Edit>(value); }

std::vector<Edit> read_edit_list(BufferedValue::List& list) {
    std::vector<Edit> edits;
    edits.reserve(std::min<std::size_t>(list.size(), 5'461));
    for (auto& element : list)
        edits.push_back(decodeTagged<Edit>(element));
    return edits;
}

StylePatch style_patch_from_buffered(BufferedValue& value) {
    StylePatch patch;
    decode(value, patch);
    return patch;
}

StyleScope style_scope_from_buffered(BufferedValue& value) { return decodeTagged<StyleScope>(value); }

std::optional<FontSelection> font_selection_from_buffered(BufferedValue& value) {
    std::optional<FontSelection> font;
    decode(value, font);
    return font;
}

Command Command::from_json(std::string_view bytes) {
    return json::decode_whole(bytes, json::InputForm::bytes, readCommand);
}

} // namespace editor_core::command
