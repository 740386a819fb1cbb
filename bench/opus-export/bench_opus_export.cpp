// The command-line driver over MediaOperations::oggOpus: bench_opus-export SOURCE OUTPUT_FOLDER
// Writes OUTPUT_FOLDER/ours.ogg (left for the run script to check and remove); prints "ours: S seconds".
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
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s SOURCE OUTPUT_FOLDER\n", argv[0]);
        return 2;
    }
    const std::filesystem::path source = argv[1];
    const std::filesystem::path output = std::filesystem::path(argv[2]) / "ours.ogg";
    {
        std::filesystem::remove(output);
        const auto start = std::chrono::steady_clock::now();
        media::MediaOperations::oggOpus(source, output, std::nullopt, {});
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        std::printf("ours: %.3f seconds (%ju bytes)\n", elapsed.count(),
                    static_cast<std::uintmax_t>(std::filesystem::file_size(output)));
        std::fflush(stdout);
    }
    return 0;
}
