#pragma once

#include "media/export/MediaOperations.h"

namespace media::exporting {

// The progress of an inner operation run as a phase: x becomes a + b·x of the outer range.
inline ProgressHandler phaseProgress(ProgressHandler outer, double a, double b) {
    return [outer = std::move(outer), a, b](double x) {
        if (outer)
            outer(a + b * x);
    };
}

inline void report(const ProgressHandler& progress, double fraction) {
    if (progress)
        progress(fraction);
}

} // namespace media::exporting
