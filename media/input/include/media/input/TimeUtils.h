#pragma once

#include <cstdint>
#include <string>

namespace media {

// Label texts for a number of seconds. "0:00" for negative, infinite or not-a-number values.
std::string formattedDuration(double seconds);
// "m:ss.mmm" (minutes never fold into hours); "0:00.000" for negative, infinite or not-a-number values.
std::string formattedDurationWithMillis(double seconds);

namespace TimeUtils {

double millisecondsToSeconds(std::int64_t milliseconds);
std::int64_t secondsToMilliseconds(double seconds);
// 0 when the rate is not positive.
double samplesToSeconds(std::int64_t samples, int sampleRate);
std::int64_t secondsToSamples(double seconds, int sampleRate);
std::string formatDuration(double seconds);
std::string formatDurationWithMillis(double seconds);

} // namespace TimeUtils

} // namespace media
