#pragma once

// Properties every input keeps, checked by the fuzzers and by the seed-corpus tests: decoding a command or a
// document fails only with the core's own Error; a decoded value writes exactly as many bytes as its size
// count says, and that text decodes back to an equal value and writes the same bytes again.

#include "editor_core/command/Command.h"
#include "editor_core/model/Encode.h"
#include "editor_core/model/Error.h"
#include "editor_core/model/Project.h"

#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace editor_core::fuzz {

struct Outcome {
    bool decoded = false;
    std::string problem; // empty when every property holds
};

namespace detail {

template <class Decode, class Write, class Size>
Outcome check_round_trip(std::string_view input, Decode decode, Write write, Size size) {
    Outcome outcome;
    try {
        auto value = decode(input);
        outcome.decoded = true;
        const std::string text = write(value);
        if (std::cmp_not_equal(text.size(), size(value))) {
            outcome.problem = "size count " + std::to_string(size(value)) + " differs from the written " +
                              std::to_string(text.size()) + " bytes: " + text;
            return outcome;
        }
        try {
            const auto again = decode(text);
            if (!(again == value))
                outcome.problem = "written text decodes to a different value: " + text;
            else if (write(again) != text)
                outcome.problem = "writing is not stable: " + text;
        } catch (const Error& error) {
            outcome.problem = "written text does not decode: " + error.message() + " in " + text;
        }
    } catch (const Error&) {
        // The one error the decoders may report.
    } catch (const std::exception& error) {
        outcome.problem = std::string("an error other than the core's escaped: ") + error.what();
    } catch (...) {
        outcome.problem = "a non-standard exception escaped";
    }
    return outcome;
}

} // namespace detail

inline Outcome check_command_properties(std::string_view input) {
    return detail::check_round_trip(
        input, [](std::string_view text) { return command::Command::decode(text); },
        [](const command::Command& value) { return value.serialize(); },
        [](const command::Command& value) { return value.serialized_size(); });
}

inline Outcome check_project_properties(std::string_view input) {
    return detail::check_round_trip(
        input, [](std::string_view text) { return model::Project::decode(text); },
        [](const model::Project& value) { return value.serialize(); },
        [](const model::Project& value) { return model::serialized_size(value); });
}

} // namespace editor_core::fuzz
