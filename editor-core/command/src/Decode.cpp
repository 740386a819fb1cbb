#include "editor_core/command/Codec.h"
#include "editor_core/command/Command.h"
#include "editor_core/json/DecodingError.h"
#include "editor_core/json/Record.h"
#include "editor_core/model/Decode.h"
#include "editor_core/model/TaggedRecord.h"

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
namespace held = model::held;

// --- Phrases derived from the member lists --------------------------------------------------------------

std::string elementCount(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " element" : " elements");
}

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

// --- Records from held values, through the model's held-value record rules ------------------------------

template <class Union>
const model::TaggedShape& taggedShape() {
    static const model::TaggedShape shape{unionPhrase<Union>(), kind_names<Union>, variantIndexPhrase<Union>()};
    return shape;
}

// Member values by type. Every overload is declared before the templates that reach them.
void decode(BufferedValue& value, std::string& out) { out = held::read_text(value); }
void decode(BufferedValue& value, bool& out) { out = held::read_boolean(value); }
void decode(BufferedValue& value, std::int64_t& out) { out = held::read_i64(value); }
void decode(BufferedValue& value, std::uint32_t& out) { out = held::read_u32(value); }
void decode(BufferedValue& value, std::uint64_t& out) { out = held::read_u64(value); }
void decode(BufferedValue& value, double& out) { out = held::read_f64(value); }
void decode(BufferedValue& value, std::vector<std::string>& out);
void decode(BufferedValue& value, std::vector<Edit>& out);
void decode(BufferedValue& value, OrderedMap<Track>& out);
void decode(BufferedValue& value, OrderedMap<Clip>& out);
void decode(BufferedValue& value, OrderedMap<SourceCue>& out);
void decode(BufferedValue& value, TimeRange& out) { out = model::time_range_from_buffered(value); }
void decode(BufferedValue& value, Track& out) { out = model::track_from_buffered(value); }
void decode(BufferedValue& value, Style& out) { out = model::style_from_buffered(value); }
void decode(BufferedValue& value, StylePatch& out);
template <class T>
void decode(BufferedValue& value, std::optional<T>& out);
template <class... Kinds>
void decode(BufferedValue& value, std::variant<Kinds...>& out);

template <class Record>
void decodeFields(BufferedValue& value, const RecordShape& shape, Record& record) {
    held::read_record(value, shape, [&](std::size_t index, BufferedValue& member) {
        visit_field<Record>(index, [&](const auto& field) { decode(member, record.*(field.member)); });
    });
}

// The members of one kind, from what its tagged record held. Kinds without members take anything in the
// object form and nothing in the array form.
template <class Union, class Kind>
Union decodeKind(BufferedValue& body) {
    Kind kind{};
    if constexpr (field_count<Kind> == 0)
        model::expect_no_members(body);
    else
        decodeFields(body, kindShape<Union, Kind>(), kind);
    return Union(std::move(kind));
}

template <class Union>
Union decodeBody(model::TaggedValue&& tagged) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        using Decoder = Union (*)(BufferedValue&);
        static constexpr std::array<Decoder, sizeof...(I)> decoders{
            &decodeKind<Union, std::variant_alternative_t<I, Union>>...};
        return decoders[tagged.kind](tagged.body);
    }(std::make_index_sequence<std::variant_size_v<Union>>{});
}

// Below a tagged record a kind may also be given by its number.
template <class Union>
Union decodeTagged(BufferedValue& value) {
    return decodeBody<Union>(model::tagged_from_buffered(value, taggedShape<Union>()));
}

void decode(BufferedValue& value, std::vector<std::string>& out) {
    out.clear();
    held::read_list(value, [&](BufferedValue& element) { out.push_back(held::read_text(element)); });
}

void decode(BufferedValue& value, std::vector<Edit>& out) {
    out.clear();
    if (value.kind() == BufferedValue::Kind::list)
        out.reserve(std::min<std::size_t>(value.as_list().size(), 5'461));
    held::read_list(value, [&](BufferedValue& element) { out.push_back(decodeTagged<Edit>(element)); });
}

// A repeated key replaces the earlier entry.
void decode(BufferedValue& value, OrderedMap<Track>& out) {
    held::read_map(value, [&](std::string&& id, BufferedValue& track) {
        out.insert_or_assign(std::move(id), model::track_from_buffered(track));
    });
}

void decode(BufferedValue& value, OrderedMap<Clip>& out) {
    held::read_map(value, [&](std::string&& id, BufferedValue& clip) {
        out.insert_or_assign(std::move(id), model::clip_from_buffered(clip));
    });
}

void decode(BufferedValue& value, OrderedMap<SourceCue>& out) {
    held::read_map(value, [&](std::string&& id, BufferedValue& cue) {
        out.insert_or_assign(std::move(id), model::source_cue_from_buffered(cue));
    });
}

void decode(BufferedValue& value, StylePatch& out) { decodeFields(value, recordShape<StylePatch>(), out); }

template <class T>
void decode(BufferedValue& value, std::optional<T>& out) {
    if (held::is_null(value)) {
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

// The action is read from the text once: its kind (a name only, never a number) and its other members held;
// the members are then decoded from what was held. Their failures have no position of their own: the
// command record gives them the one it reaches after the action value.
Action readAction(json::Reader& reader) { return decodeBody<Action>(model::read_tagged(reader, taggedShape<Action>())); }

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

std::vector<Edit> read_edit_list(BufferedValue& list) {
    std::vector<Edit> edits;
    decode(list, edits);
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
