#pragma once

// Checks the road makes of what the program showed and wrote: message texts, subtitle files, probed media.

#include "kivo/test/MediaFixtures.h"
#include "kivo/test/Process.h"

#include <cctype>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace kivo::road {

// A sentence of ours, as every message a user sees must be: not an error code, identifier, URL, path or
// library text.
inline bool isUserSentence(const std::string& text) {
    if (text.size() < 8 || !std::isupper(static_cast<unsigned char>(text.front())) ||
        text.find("://") != std::string::npos || text.find("exception") != std::string::npos)
        return false;
    static const std::regex identifier(R"([A-Za-z]+_[A-Za-z_]+)");
    static const std::regex path(R"((^|\s)(/|~/)[^\s]*)");
    return !std::regex_search(text, identifier) && !std::regex_search(text, path);
}

// The cues of an SRT or WebVTT text: its timing lines.
inline int countCues(const std::string& text) {
    std::istringstream lines(text);
    int count = 0;
    for (std::string line; std::getline(lines, line);)
        count += line.find(" --> ") != std::string::npos ? 1 : 0;
    return count;
}

struct Probe {
    int video = 0;
    int audio = 0;
    int subtitles = 0;
    double seconds = 0;
};

inline Probe probe(const std::filesystem::path& file) {
    const auto result = test::runProgram({test::ffprobeProgram().string(), "-v", "error", "-show_entries",
                                          "stream=codec_type:format=duration", "-of", "default=nw=1",
                                          file.string()});
    Probe found;
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) {
        if (line == "codec_type=video")
            ++found.video;
        else if (line == "codec_type=audio")
            ++found.audio;
        else if (line == "codec_type=subtitle")
            ++found.subtitles;
        else if (line.rfind("duration=", 0) == 0)
            found.seconds = std::stod(line.substr(9));
    }
    return found;
}

// The first subtitle track of a video, as SRT text.
inline std::string subtitleTrackAsSrt(const std::filesystem::path& file) {
    return test::runProgram({test::ffmpegProgram().string(), "-v", "error", "-i", file.string(), "-map", "0:s:0", "-f",
                             "srt", "-"})
        .output;
}

// The project folders under the library's root: those holding a project store.
inline std::vector<std::filesystem::path> projectFolders(const std::filesystem::path& root) {
    std::vector<std::filesystem::path> folders;
    if (!std::filesystem::exists(root))
        return folders;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        if (entry.is_regular_file() && entry.path().filename() == "project.sqlite")
            folders.push_back(entry.path().parent_path());
    return folders;
}

} // namespace kivo::road
