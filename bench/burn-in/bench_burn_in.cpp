// The command-line driver over MediaOperations::burnSubtitles: bench_burn-in VIDEO OUTPUT_FOLDER CUES [--script]
// With --script it only writes the same cues as an ASS script to OUTPUT_FOLDER/S.ass (for the reference run)
// and prints the average bit rate ours encodes at; without it, it burns the cues into OUTPUT_FOLDER/ours.mp4
// (left for the run script to check and remove). Cue i spans [2000·i, 2000·i + 1500) ms with an original and
// a translation.
#include "media/export/MediaOperations.h"
#include "media/input/MediaInput.h"
#include "media/subtitles/SubtitleScript.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s VIDEO OUTPUT_FOLDER CUES\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = argv[2];
    const std::filesystem::path output = folder / "ours.mp4";
    std::vector<media::SubtitleCue> cues;
    for (int i = 0, count = std::atoi(argv[3]); i < count; ++i)
        cues.push_back({std::string("c").append(std::to_string(i)), 2000LL * i, 2000LL * i + 1500,
                        std::string("Original line ").append(std::to_string(i)),
                        std::string("Translated line ").append(std::to_string(i))});
    const media::SubtitleStyle style;
    if (argc < 5 || std::string(argv[4]) != "--script") {
        const auto start = std::chrono::steady_clock::now();
        media::MediaOperations::burnSubtitles(argv[1], output, cues, style, std::nullopt, {}, false, {});
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        std::printf("ours: %.3f seconds (%ju bytes)\n", elapsed.count(),
                    static_cast<std::uintmax_t>(std::filesystem::file_size(output)));
        return 0;
    }

    const auto info = media::MediaInput::open(argv[1], {})->mediaInfo();
    const auto& video = *info.videoInfo;
    std::ofstream(folder / "S.ass") << media::SubtitleScript::ass(cues, style, {}, video.displayWidth() / video.displayHeight(),
                                                                   false);
    const long long bitRate = std::clamp(6LL * video.width * video.height, 2'000'000LL, 40'000'000LL);

    std::printf("bitrate %lld\n", bitRate);
    return 0;
}
