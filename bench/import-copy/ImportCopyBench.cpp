// Copies SOURCE to DESTINATION with the library's import copy and prints "seconds S fingerprint F".
#include "app/library/ImportCopy.h"

#include <chrono>
#include <cstdio>
#include <exception>

// Exits with 2 on a wrong argument count and 1 when the copy throws, each with its message on
// stderr; the result line is printed only once the copy has returned.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_import-copy SOURCE DESTINATION\n");
        return 2;
    }
    try {
        const auto start = std::chrono::steady_clock::now();
        // The timed span covers this whole call, fingerprint included, and the callback discards
        // its argument.
        const std::string fingerprint = kivo::library::copyIntoFile(argv[1], argv[2], [](double) {});
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        std::printf("seconds %.6f fingerprint %s\n", took.count(), fingerprint.c_str());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "copy failed: %s\n", error.what());
        return 1;
    }
    return 0;
}
