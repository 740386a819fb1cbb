// The command-line driver over the extractor: bench_audio-extract FILE [OUTPUT]. Extracts the whole audio
// stream to 16 kHz mono s16le the way the application feeds its uploads and live translation: adjacent
// 2-second windows from one extractor, each written to OUTPUT (when given) and dropped. Prints
// "seconds S bytes B peak_rss_kib K".
#include "media/input/AudioExtractor.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <sys/resource.h>

int main(int argc, char** argv) {
    // Start-up and exit only: the run script subtracts this from every timed run.
    if (argc == 2 && std::string_view(argv[1]) == "--empty")
        return 0;
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_audio-extract FILE [OUTPUT]\n");
        return 2;
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> output(argc > 2 ? std::fopen(argv[2], "wb") : nullptr,
                                                           [](std::FILE* f) { return f ? std::fclose(f) : 0; });
    if (argc > 2 && !output) {
        std::fprintf(stderr, "cannot write %s\n", argv[2]);
        return 2;
    }
    media::AudioExtractor extractor(media::AudioFormat::pcm16kMono);
    const auto start = std::chrono::steady_clock::now();
    auto stream = extractor.extractAudioStream(std::filesystem::path(argv[1]), 2.0);
    std::size_t bytes = 0;
    while (auto chunk = stream.next().get()) {
        const auto& data = chunk->data();
        bytes += data.size();
        if (output && std::fwrite(data.data(), 1, data.size(), output.get()) != data.size())
            return 1;
        // The chunk is dropped here: memory must not grow with the file.
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("seconds %.6f bytes %zu peak_rss_kib %ld\n", seconds, bytes, usage.ru_maxrss);
    return bytes > 0 ? 0 : 1;
}
