// The command-line driver over MediaOperations::muxSubtitles: bench_soft-mux VIDEO OUTPUT_FOLDER CUES
// writes OUTPUT_FOLDER/ours.mp4 (left for the run script to check and remove). The cues are the ones the run script writes as SRT: cue i spans [2000·i, 2000·i + 1500) ms, text "Line i".
#include "media/export/MediaOperations.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

int main(int argc, char** argv) {
    // Start-up and exit only: the run script subtracts this from every timed run.
    if (argc == 2 && std::string_view(argv[1]) == "--empty")
        return 0;
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s VIDEO OUTPUT_FOLDER CUES\n", argv[0]);
        return 2;
    }
    const std::filesystem::path output = std::filesystem::path(argv[2]) / "ours.mp4";
    std::vector<media::SubtitleCue> cues;
    for (int i = 0, count = std::atoi(argv[3]); i < count; ++i)
        cues.push_back({"c" + std::to_string(i), 2000LL * i, 2000LL * i + 1500, "Line " + std::to_string(i), ""});
    std::filesystem::remove(output);
    const auto start = std::chrono::steady_clock::now();
    media::MediaOperations::muxSubtitles(argv[1], output, cues, std::nullopt, {"und", "Quorvia Subtitles", true}, {});
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    std::printf("ours: %.3f seconds (%ju bytes)\n", elapsed.count(),
                static_cast<std::uintmax_t>(std::filesystem::file_size(output)));
    return 0;
}
