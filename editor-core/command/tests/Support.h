#pragma once

#include "editor_core/command/Codec.h"
#include "editor_core/command/Command.h"
#include "editor_core/json/DecodingError.h"
#include "editor_core/json/Reader.h"
#include "editor_core/model/BufferedValue.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace editor_core::command::test_support {

// A JSON text held as the value a tagged record holds its members in.
inline model::BufferedValue held(std::string_view text) {
    json::Reader reader(text, json::InputForm::text);
    return model::read_buffered_value(reader);
}

inline Edit decodeEdit(std::string_view text) {
    model::BufferedValue value = held(text);
    return edit_from_buffered(value);
}

// The message of the decoding failure `decode` throws; a failure of the test when it throws none.
template <class Decode>
std::string decodingMessage(Decode&& decode) {
    try {
        decode();
    } catch (const json::DecodingError& error) {
        return error.text();
    }
    ADD_FAILURE() << "decoding succeeded";
    return {};
}

// The written form of the default style, as every style in these tests is written.
inline constexpr std::string_view defaultStyleText =
    R"({"fontSize":52.0,"positionX":0.5,"positionY":0.9,"textColor":"FFFFFF","outlineColor":"000000",)"
    R"("outlineWidth":2.0,"darkBackground":false,"fontFamily":null,"bold":false})";

inline std::string withDefaultStyle(std::string_view text) {
    std::string out(text);
    for (std::size_t at; (at = out.find("STYLE")) != std::string::npos;)
        out.replace(at, 5, defaultStyleText);
    return out;
}

} // namespace editor_core::command::test_support
