#pragma once

// The figures a benchmark prints over its alternating rounds: the median, and the rounds themselves.
// (A folder of shared code, not a benchmark: it has no CMakeLists.txt.)

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace kivo::bench {

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The median of the rounds' own ratios, ours[i] / reference[i]: each pair ran side by side, so the machine's
// drift over the run moves both of its figures.
inline double medianRatio(const std::vector<double>& ours, const std::vector<double>& reference) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < ours.size() && i < reference.size(); ++i)
        ratios.push_back(ours[i] / reference[i]);
    return median(std::move(ratios));
}

// One figure of every round, `member` of each run times `scale`.
template <class Run>
std::vector<double> column(const std::vector<Run>& runs, double Run::*member, double scale = 1) {
    std::vector<double> values;
    for (const Run& run : runs)
        values.push_back(run.*member * scale);
    return values;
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
