#pragma once

// The figures a benchmark prints over its alternating rounds: the median, and the rounds themselves.
// (A folder of shared code, not a benchmark: it has no CMakeLists.txt.)

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace kivo::bench {

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The count of alternating rounds given as argv[index] (else `fallback`); fewer than five gives no median
// worth printing, so the benchmark stops with a message instead.
inline int roundsArgument(int argc, char** argv, int index, int fallback) {
    const int rounds = argc > index ? std::atoi(argv[index]) : fallback;
    if (rounds < 5) {
        std::fprintf(stderr, "at least 5 alternating rounds are needed for a median, not %s\n",
                     argc > index ? argv[index] : "the default");
        std::exit(2);
    }
    return rounds;
}

// " 12.3 11.9 ..." with `decimals` places, to follow a label.
inline std::string samples(const std::vector<double>& values, int decimals = 1) {
    std::string text;
    char cell[32];
    for (const double v : values) {
        std::snprintf(cell, sizeof cell, " %.*f", decimals, v);
        text += cell;
    }
    return text;
}

} // namespace kivo::bench
