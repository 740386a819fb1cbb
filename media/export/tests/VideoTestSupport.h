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
