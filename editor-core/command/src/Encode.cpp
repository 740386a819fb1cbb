/*
 * Turns commands, actions, edits and their parts into JSON through one family of write overloads
 * picked by the type of each value. Records are walked with for_each_field, and each field value
 * goes back into write, so nested variants, optionals and lists need no code of their own per
 * record. Out travels through the calls with the writer and an optional hook, which lets the same
 * path either produce the text or only measure it. The public functions at the end wrap a caller's
 * writer or own one and return its text.
 */
#include "editor_core/command/Codec.h"
#include "editor_core/command/Command.h"
#include "editor_core/json/Writer.h"
#include "editor_core/model/Encode.h"

#include <functional>

namespace editor_core::command {
namespace {

using json::JsonWriter;

// The writer plus what to do after each list element and map entry: nothing when the text is wanted,
// counting and emptying the text when only its length is.
struct Out {
    JsonWriter& writer;
    // Not owned: the function must outlive every write made through this Out.
    const std::function<void()>* afterEntry = nullptr;

    void entryDone() const {
        if (afterEntry)
            (*afterEntry)();
    }
};

void write(const Out& out, const std::string& value) { out.writer.write(value); }
void write(const Out& out, bool value) { out.writer.write(value); }
void write(const Out& out, std::int64_t value) { out.writer.write(value); }
void write(const Out& out, std::uint32_t value) { out.writer.write(value); }
void write(const Out& out, std::uint64_t value) { out.writer.write(value); }
void write(const Out& out, double value) { out.writer.write(value); }
// String lists go to the writer in one call without entryDone, so their text is drained only with
// the edit or map entry around them.
void write(const Out& out, const std::vector<std::string>& values) { out.writer.write(values); }
void write(const Out& out, const std::vector<Edit>& edits);
void write(const Out& out, const OrderedMap<Track>& tracks);
void write(const Out& out, const OrderedMap<Clip>& clips);
void write(const Out& out, const OrderedMap<SourceCue>& cues);
void write(const Out& out, const TimeRange& range) { model::write_time_range(out.writer, range); }
void write(const Out& out, const Track& track) { model::write_track(out.writer, track); }
void write(const Out& out, const Style& style) { model::write_style(out.writer, style); }
void write(const Out& out, const StylePatch& patch);
template <class T>
void write(const Out& out, const std::optional<T>& value);
// Declared ahead because the edit list writer below is no template and calls it before its
// definition.
template <class... Kinds>
void write(const Out& out, const std::variant<Kinds...>& value);

// Writes names and values but no braces, so the caller must have opened an object; that lets
// variants put their tag in front of the fields.
template <class Record>
void writeFields(const Out& out, const Record& record) {
    for_each_field<Record>([&](const auto& field) {
        out.writer.name(field.name);
        write(out, record.*(field.member));
    });
}

void write(const Out& out, const std::vector<Edit>& edits) {
    out.writer.begin_array();
    for (const Edit& edit : edits) {
        write(out, edit);
        // Runs while the array is still open, so a hook may take away the text of an unfinished
        // document.
        out.entryDone();
    }
    out.writer.end_array();
}

// Keys in byte order: std::map over std::string iterates in exactly that order.
template <class Map, class WriteValue>
void writeMap(const Out& out, const Map& map, WriteValue&& writeValue) {
    out.writer.begin_object();
    for (const auto& [key, value] : map) {
        out.writer.name(key);
        // Gets the bare writer instead of out, so no hook runs inside a value and a whole clip or
        // track counts as one entry.
        writeValue(out.writer, value);
        out.entryDone();
    }
    out.writer.end_object();
}

void write(const Out& out, const OrderedMap<Track>& tracks) { writeMap(out, tracks, model::write_track); }
void write(const Out& out, const OrderedMap<Clip>& clips) { writeMap(out, clips, model::write_clip); }
void write(const Out& out, const OrderedMap<SourceCue>& cues) { writeMap(out, cues, model::write_source_cue); }

void write(const Out& out, const StylePatch& patch) {
    out.writer.begin_object();
    writeFields(out, patch);
    out.writer.end_object();
}

// An empty optional becomes null instead of being left out, because its name is already written
// and needs a value.
template <class T>
void write(const Out& out, const std::optional<T>& value) {
    if (value)
        write(out, *value);
    else
        out.writer.write(nullptr);
}

template <class... Kinds>
void write(const Out& out, const std::variant<Kinds...>& value) {
    std::visit(
        [&](const auto& kind) {
            using Kind = std::decay_t<decltype(kind)>;
            out.writer.begin_tagged(Kind::kind);
            writeFields(out, kind);
            out.writer.end_object();
        },
        value);
}

// The member order is part of the result: request_hash digests this text, so reordering the
// members changes the hash of an unchanged command.
void writeCommand(const Out& out, const Command& command) {
    out.writer.begin_object();
    out.writer.member("protocolVersion", command.protocolVersion);
    out.writer.member("commandId", command.commandId);
    out.writer.member("expectedRevision", command.expectedRevision);
    out.writer.name("action");
    write(out, command.action);
    out.writer.end_object();
}

template <class Value>
std::string textOf(const Value& value) {
    JsonWriter writer;
    write(Out{writer}, value);
    return writer.take();
}

} // namespace

void write_action(JsonWriter& writer, const Action& action) { write(Out{writer}, action); }
void write_edit(JsonWriter& writer, const Edit& edit) { write(Out{writer}, edit); }
void write_style_patch(JsonWriter& writer, const StylePatch& patch) { write(Out{writer}, patch); }
void write_style_scope(JsonWriter& writer, const StyleScope& scope) { write(Out{writer}, scope); }
void write_font_selection(JsonWriter& writer, const FontSelection& font) { write(Out{writer}, font); }
void write_command(JsonWriter& writer, const Command& command) { writeCommand(Out{writer}, command); }

std::string serialize(const Action& action) { return textOf(action); }
std::string serialize(const Edit& edit) { return textOf(edit); }
std::string serialize(const StylePatch& patch) { return textOf(patch); }
std::string serialize(const StyleScope& scope) { return textOf(scope); }
std::string serialize(const FontSelection& font) { return textOf(font); }

std::string Command::serialize() const {
    JsonWriter writer;
    writeCommand(Out{writer}, *this);
    return writer.take();
}

// Follows the same path as serialize, so the result is the length of that text without building it
// whole.
std::size_t Command::serialized_size() const {
    // The text is counted and dropped after every edit and map entry, so only one entry is ever held.
    JsonWriter writer;
    std::size_t counted = 0;
    const std::function<void()> drain = [&] {
        // Measured before take, since the difference is what really left the writer: 120 bytes
        // before and 1 left behind adds 119, and that 1 is counted later.
        const std::size_t written = writer.text().size();
        const std::string chunk = writer.take();
        counted += written - writer.text().size(); // whatever stayed behind is counted at the end
    };
    writeCommand(Out{writer, &drain}, *this);
    // Adds the text after the last entry, such as closing brackets. An undo has no entries, so the
    // hook never runs and its whole length comes from here.
    return counted + writer.text().size();
}

} // namespace editor_core::command
