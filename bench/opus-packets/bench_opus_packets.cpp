// The command-line driver over VideoAudioEncoder: bench_opus-packets PCM_FILE [OUTPUT]
// PCM_FILE holds 16 kHz mono s16le samples; they are read into memory and fed in 1 s chunks, then flushed.
// Every batch is written to OUTPUT when given. Prints "ours: S seconds (N batches, B bytes)".
#include "app/live-video/VideoAudioEncoder.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <span>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
    // Start-up and exit only: the run script subtracts this from every timed run.
    if (argc == 2 && std::string_view(argv[1]) == "--empty")
        return 0;
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PCM_FILE [OUTPUT]\n", argv[0]);
        return 2;
    }
    // Read whole, in one call, as the reference does.
    std::ifstream file(argv[1], std::ios::binary | std::ios::ate);
    std::vector<std::uint8_t> pcm(static_cast<std::size_t>(std::max<std::streamoff>(file.tellg(), 0)));
    file.seekg(0);
    if (!file.read(reinterpret_cast<char*>(pcm.data()), std::streamsize(pcm.size()))) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 2;
    }
    std::ofstream output;
    if (argc > 2)
        output.open(argv[2], std::ios::binary);
    constexpr std::size_t second = 32000;
    {
        const auto start = std::chrono::steady_clock::now();
        kivo::live::VideoAudioEncoder encoder;
        std::size_t bytes = 0;
        std::size_t batches = 0;
        for (std::size_t at = 0; at < pcm.size(); at += second) {
            const std::size_t length = std::min(second, pcm.size() - at);
            for (const auto& batch : encoder.encode(std::span(pcm).subspan(at, length))) {
                if (output.is_open())
                    output.write(reinterpret_cast<const char*>(batch.data()), std::streamsize(batch.size()));
                bytes += batch.size();
                ++batches;
            }
        }
        for (const auto& batch : encoder.finish()) {
            if (output.is_open())
                output.write(reinterpret_cast<const char*>(batch.data()), std::streamsize(batch.size()));
            bytes += batch.size();
            ++batches;
        }
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        std::printf("ours: %.3f seconds (%zu batches, %zu bytes)\n", elapsed.count(), batches, bytes);
        std::fflush(stdout);
    }
    return output.is_open() && !output.flush() ? 1 : 0;
}
