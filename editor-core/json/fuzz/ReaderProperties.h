#pragma once

// Properties every input must keep, checked by the fuzzer and by the seed-corpus test: the reader never
// fails other than with DecodingError; the strict check, the plain reader and the skipper agree on what is
// JSON; and a value that reads writes canonical text that reads back to the same value and bytes.

#include "editor_core/json/JsonValue.h"
#include "editor_core/json/UniqueValue.h"
#include "editor_core/json/Writer.h"

#include <optional>
#include <string>
#include <string_view>

namespace editor_core::json::fuzz {

struct Outcome {
    bool valid = false;   // the plain reader accepted the whole text
    std::string problem;  // empty when every property holds
};

inline Outcome check_reader_properties(std::string_view input) {
    Outcome outcome;
    std::optional<std::string> strict_error;
    try {
        UniqueValue::from_json(input);
    } catch (const DecodingError& error) {
        strict_error = error.text();
    }
    std::optional<std::string> plain_error;
    JsonValue value;
    try {
        value = parse_json_value(input, InputForm::bytes);
    } catch (const DecodingError& error) {
        plain_error = error.text();
    }
    bool skipped = false;
    try {
        Reader reader(input, InputForm::bytes);
        reader.skip_value();
        skipped = reader.peek_nonblank() == -1;
    } catch (const DecodingError&) {
    }

    if (plain_error) {
        if (!strict_error) {
            outcome.problem = "strict check accepted what the plain reader refused: " + *plain_error;
        } else if (*strict_error != *plain_error && strict_error->rfind("duplicate JSON key", 0) != 0) {
            outcome.problem = "strict check and plain reader disagree: " + *strict_error + " / " + *plain_error;
        } else if (skipped) {
            outcome.problem = "skipper accepted what the plain reader refused";
        }
        return outcome;
    }
    outcome.valid = true;
    if (strict_error && strict_error->rfind("duplicate JSON key", 0) != 0) {
        outcome.problem = "strict check refused a readable text: " + *strict_error;
        return outcome;
    }
    if (!skipped) {
        outcome.problem = "skipper refused a readable text";
        return outcome;
    }
    const std::string written = to_json_text(value);
    try {
        UniqueValue::from_json(written);
        const JsonValue again = parse_json_value(written, InputForm::text);
        if (!(again == value)) {
            outcome.problem = "written text reads back to a different value: " + written;
        } else if (to_json_text(again) != written) {
            outcome.problem = "writing is not stable: " + written;
        }
    } catch (const DecodingError& error) {
        outcome.problem = "written text does not read back: " + error.text() + " in " + written;
    }
    return outcome;
}

} // namespace editor_core::json::fuzz
