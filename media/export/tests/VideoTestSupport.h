#pragma once

#include "kivo/test/MediaFixtures.h"
#include "kivo/test/Process.h"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace media::videotest {

// Makes a small video with the ffmpeg command line into `folder`; `arguments` go between the global options
// and the output name.
inline std::filesystem::path makeVideo(const std::filesystem::path& folder, const std::string& name,
                                       const std::vector<std::string>& arguments) {
    std::vector<std::string> all = {kivo::test::ffmpegProgram().string(), "-hide_banner", "-loglevel", "error",
                                    "-nostdin", "-y", "-threads", "1"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    const auto output = folder / name;
    all.push_back(output.string());
    if (kivo::test::runProgram(all).exitCode != 0)
        throw std::runtime_error("ffmpeg could not make " + name);
    return output;
}

// Standard output of ffprobe for one file.
inline std::string probe(const std::filesystem::path& file, const std::vector<std::string>& arguments) {
    std::vector<std::string> all = {kivo::test::ffprobeProgram().string(), "-v", "error"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    all.push_back(file.string());
    return kivo::test::runProgram(all).output;
}

} // namespace media::videotest

#include <cstdint>
#include <fstream>
#include <iterator>

namespace media::videotest {

// Rewrites the first track header's matrix of an MP4 to a quarter turn, as a phone writes portrait video.
inline void rotateFirstTrack(const std::filesystem::path& path) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), {});
    const auto at = bytes.find("tkhd");
    if (at == std::string::npos || at < 4)
        throw std::runtime_error("no track header in " + path.string());
    const int version = static_cast<unsigned char>(bytes[at + 4]);
    const std::size_t matrix = at - 4 + (version == 1 ? 60 : 48);
    const std::int32_t values[9] = {0, 65536, 0, -65536, 0, 0, 0, 0, 0x40000000};
    std::string encoded;
    for (std::int32_t v : values) {
        const auto u = static_cast<std::uint32_t>(v);
        encoded += {static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8),
                    static_cast<char>(u)};
    }
    file.seekp(static_cast<std::streamoff>(matrix));
    file.write(encoded.data(), static_cast<std::streamsize>(encoded.size()));
    if (!file)
        throw std::runtime_error("cannot patch " + path.string());
}

} // namespace media::videotest
