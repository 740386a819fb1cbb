/*
 * Builds the byte buffers the C functions take, reads back those they return, and turns a call
 * status into plain strings. An optional argument is a tag byte, 0 or 1, followed by its payload
 * with big-endian numbers. Returned buffers must be read exactly once, since take() frees what it
 * reads and outcome() does the same with the error buffer of a failed status. The remaining
 * helpers write a sample document and the JSON of commands and metadata writes.
 */
#pragma once

// Calls of the C surface from tests: hand-made argument buffers, decoded statuses, and a small project.

#include "editor_core/api/editor_core.h"
#include "editor_core/model/Encode.h"
#include "editor_core/model/Project.h"
#include "kivo/test/TempDir.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace editor_core::api::testing_support {

using TempDir = kivo::test::TempDir;

// A core buffer holding exactly these bytes.
inline ByteBuffer bytes(const std::string& raw) {
    CallStatus status{0, {0, 0, nullptr}};
    const ByteBuffer buffer = editor_buffer_from_bytes(
        ByteView{static_cast<std::int32_t>(raw.size()), reinterpret_cast<const std::uint8_t*>(raw.data())}, &status);
    if (status.code != 0) {
        throw std::runtime_error("editor_buffer_from_bytes failed");
    }
    return buffer;
}

// Most significant byte first: 10 gives 00 00 00 0a. The cast to unsigned comes before the shift,
// so -1 gives four ff bytes.
inline std::string be32(std::int32_t value) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((static_cast<std::uint32_t>(value) >> shift) & 0xff));
    }
    return out;
}

// Same order over eight bytes: 3 gives seven zero bytes and then 03.
inline std::string be64(std::uint64_t value) {
    std::string out;
    for (int shift = 56; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xff));
    }
    return out;
}

inline ByteBuffer noText() { return bytes(std::string(1, '\0')); }
// Tag, length, then the raw bytes: "Hi" becomes 01 00 00 00 02 48 69.
inline ByteBuffer someText(const std::string& text) { return bytes(std::string(1, '\1') + be32(static_cast<std::int32_t>(text.size())) + text); }
inline ByteBuffer noHandle() { return bytes(std::string(1, '\0')); }
// Nine bytes in all, the tag and the eight bytes of the handle.
inline ByteBuffer someHandle(std::uint64_t handle) { return bytes(std::string(1, '\1') + be64(handle)); }

// What one call reported; frees the buffers it read.
struct Outcome {
    int code = 0;
    std::string errorCode;   // code 1
    std::string errorDetail; // code 1
    std::string message;     // code 2
};

// Copies the bytes before freeing, so the text outlives the buffer. The caller must not use the
// buffer again.
inline std::string take(ByteBuffer buffer) {
    std::string text(reinterpret_cast<const char*>(buffer.data), buffer.length);
    CallStatus status{0, {0, 0, nullptr}};
    editor_buffer_free(buffer, &status);
    EXPECT_EQ(status.code, 0);
    return text;
}

// Call once per failed call: the status keeps its pointer after the error buffer is freed, so a
// second read would touch freed memory.
inline Outcome outcome(CallStatus& status) {
    Outcome result;
    result.code = status.code;
    if (status.code == 0) {
        EXPECT_EQ(status.error.data, nullptr);
        return result;
    }
    const std::string raw = take(status.error);
    if (status.code == 2) {
        result.message = raw;
        return result;
    }
    // Case index, then two length-prefixed texts.
    auto read32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        // at() throws on a payload that is too short, where plain indexing would read past its
        // end.
        for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(raw.at(at + i));
        return static_cast<std::int32_t>(v);
    };
    // With code "closed" and detail "Editor session is closed", the code length is at 4, the code
    // at 8 to 13, the detail length at 14 and the detail from 18, which makes 12 + 6 + 24 = 42
    // bytes.
    EXPECT_EQ(read32(0), 1);
    const auto codeLength = static_cast<std::size_t>(read32(4));
    result.errorCode = raw.substr(8, codeLength);
    const auto detailLength = static_cast<std::size_t>(read32(8 + codeLength));
    result.errorDetail = raw.substr(12 + codeLength, detailLength);
    EXPECT_EQ(raw.size(), 12 + codeLength + detailLength);
    return result;
}

inline CallStatus fresh() { return CallStatus{0, {0, 0, nullptr}}; }

// A small valid document: two tracks and three manual clips.
inline model::Project sampleProject() {
    using namespace model;
    // Tests rely on these texts: c1 reads "Hello" and c2 reads "World". c2 starts at 1500, where
    // c1 ends, and c3 lies on the other track over the same range as c1.
    Project project = Project::create("p1", "Demo", MediaAsset{"m1", "media/a.mp4", "fp", 90'000});
    project.sequenceId = "s1";
    project.tracks.emplace("a", Track{"Source", "en", TrackRole::source, false, false, Style{}});
    project.tracks.emplace("b", Track{"Translation", std::nullopt, TrackRole::translation, false, false, Style{}});
    project.trackOrder = {"a", "b"};
    project.clips.emplace("c1", Clip{"a", ManualContent{"Hello", {0, 1500}}, std::nullopt, std::nullopt});
    project.clips.emplace("c2", Clip{"a", ManualContent{"World", {1500, 3000}}, std::nullopt, std::nullopt});
    project.clips.emplace("c3", Clip{"b", ManualContent{"Hallo", {0, 1500}}, std::nullopt, std::nullopt});
    return project;
}

inline std::string sampleDocument() { return model::serialize(sampleProject()); }

// The parts are pasted in unescaped, so id and revision must need no JSON escaping and action must
// be a complete JSON value.
inline std::string command(const std::string& id, const std::string& revision, const std::string& action) {
    return R"({"protocolVersion":1,"commandId":")" + id + R"(","expectedRevision":")" + revision +
           R"(","action":)" + action + "}";
}

// Also unescaped: a quote or backslash in text would break the command.
inline std::string setText(const std::string& clip, const std::string& text) {
    return R"({"kind":"edit","edits":[{"kind":"setText","id":")" + clip + R"(","text":")" + text + R"("}]})";
}

// The value is itself JSON carried as a string, so the library does the escaping: {"a":1} travels
// as "{\"a\":1}".
inline std::string metadataWrite(const std::string& key, std::int64_t expected, const std::string& json) {
    return nlohmann::json{{"key", key}, {"expectedVersion", expected}, {"json", json}}.dump();
}

} // namespace editor_core::api::testing_support
