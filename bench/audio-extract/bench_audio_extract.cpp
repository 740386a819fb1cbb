// Extracts a whole audio stream to 16 kHz mono PCM the way the application feeds its uploads and live
// translation: adjacent 2-second windows from one extractor. Prints "seconds S bytes B peak_rss_kib K".
#include "media/input/AudioExtractor.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_audio-extract FILE\n");
        return 2;
    }
    media::AudioExtractor extractor(media::AudioFormat::pcm16kMono);
    const auto start = std::chrono::steady_clock::now();
    auto stream = extractor.extractAudioStream(std::filesystem::path(argv[1]), 2.0);
    std::size_t bytes = 0;
    while (auto chunk = stream.next().get())
        bytes += chunk->data().size(); // dropped at once: memory must not grow with the file
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("seconds %.6f bytes %zu peak_rss_kib %ld\n", seconds, bytes, usage.ru_maxrss);
    return bytes > 0 ? 0 : 1;
}
