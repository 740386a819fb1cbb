#pragma once

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/rational.h>
}

namespace media::detail {

// A stream value in its time base, in seconds; 0 for a time base without a positive denominator.
inline double streamSeconds(long long value, AVRational timeBase) {
    if (timeBase.den <= 0)
        return 0;
    return static_cast<double>(timeBase.num) * static_cast<double>(value) / timeBase.den;
}

inline bool isSet(long long timestamp) { return timestamp != AV_NOPTS_VALUE; }

} // namespace media::detail
