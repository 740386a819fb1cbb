/*
 * Lets a test inspect a finished video from outside the exporter, by turning it into JSON and
 * picking out one stream.
 */
#pragma once

// Stream descriptions of an output file, read with the ffprobe command line.

#include "kivo/test/MediaFixtures.h"
#include "kivo/test/Process.h"

#include <nlohmann/json.hpp>

#include <filesystem>

namespace kivo::exports::testing {

inline nlohmann::json probeStreams(const std::filesystem::path& file) {
    const auto result = kivo::test::runProgram({kivo::test::ffprobeProgram().string(), "-v", "error", "-of", "json",
                                                "-show_streams", file.string()});
    // A failed run gives an empty array, so the lookup below finds nothing.
    if (result.exitCode != 0)
        return nlohmann::json::array();
    return nlohmann::json::parse(result.output).value("streams", nlohmann::json::array());
}

// Returns the first match, or null; the pointer refers into streams, which must outlive it.
inline const nlohmann::json* streamOfType(const nlohmann::json& streams, const std::string& type) {
    for (const auto& stream : streams) {
        if (stream.value("codec_type", "") == type)
            return &stream;
    }
    return nullptr;
}

} // namespace kivo::exports::testing
