#pragma once

// Writers and held-value decoders of the command records below Command.
//
// Writers put one value at the writer's position (after a member name, as an array element or as the
// whole text) in the canonical form: tagged records with "kind" first, then every member in declaration
// order, an absent optional as null.
//
// Decoders take a value held while its enclosing tagged record was read (the buffered form): kinds may be
// given by number, surplus array elements fail with "N elements in sequence", and failures carry no
// position (the record read straight from the text gives them one). They consume the held value. Every
// failure is a json::DecodingError.

#include "editor_core/command/Command.h"
#include "editor_core/command/Edit.h"
#include "editor_core/json/Writer.h"
#include "editor_core/model/BufferedValue.h"

#include <optional>
#include <string>
#include <vector>

namespace editor_core::command {

void write_action(json::JsonWriter& writer, const Action& action);
void write_edit(json::JsonWriter& writer, const Edit& edit);
void write_style_patch(json::JsonWriter& writer, const StylePatch& patch);
void write_style_scope(json::JsonWriter& writer, const StyleScope& scope);
void write_font_selection(json::JsonWriter& writer, const FontSelection& font);
void write_command(json::JsonWriter& writer, const Command& command);

std::string serialize(const Action& action);
std::string serialize(const Edit& edit);
std::string serialize(const StylePatch& patch);
std::string serialize(const StyleScope& scope);
std::string serialize(const FontSelection& font);

Edit edit_from_buffered(model::BufferedValue& value);
// A held list whose elements are each one edit, in order; the first failing element ends the reading.
std::vector<Edit> read_edit_list(model::BufferedValue& list);
StylePatch style_patch_from_buffered(model::BufferedValue& value);
StyleScope style_scope_from_buffered(model::BufferedValue& value);
// None for null.
std::optional<FontSelection> font_selection_from_buffered(model::BufferedValue& value);

} // namespace editor_core::command
