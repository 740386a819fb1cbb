#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Pieces of the ASS script writer that turn outside text into script text.
namespace media::script_text {

// Dialogue text: a backslash is followed by a word joiner so it cannot start an override tag or a break
// code, braces are escaped so they cannot open or close an override block, carriage returns and NULs are
// dropped and line feeds become the hard break "\N".
std::string escapedDialogue(std::string_view text);

// A font name as it may stand in a Style line or a \fn tag: commas would split the Style line's fields,
// backslashes and braces would end the tag or its block, and control characters would end the line, so all
// of them are dropped.
std::string safeFontName(std::string_view name);

// "H:MM:SS.CC" from milliseconds, truncated to centiseconds.
std::string time(std::int64_t ms);

} // namespace media::script_text
