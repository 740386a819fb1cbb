#pragma once

#include "media/input/AudioFormat.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// Measurements of buffers of signed 16-bit little-endian PCM. Only whole 16-bit samples inside the buffer are
// read, whatever the format's depth claims.
namespace media::PCMUtils {

// Root mean square of the samples, each scaled by 1/32767; 0 for an empty buffer.
float calculateRMS(std::span<const std::uint8_t> data, const AudioFormat& format);
// Largest |sample / 32767|; 0 for an empty buffer.
float calculatePeak(std::span<const std::uint8_t> data, const AudioFormat& format);
bool isSilent(std::span<const std::uint8_t> data, const AudioFormat& format, float threshold);
std::vector<float> toFloatArray(std::span<const std::uint8_t> data);
std::string hexString(std::span<const std::uint8_t> data);
std::string hexStringSpaced(std::span<const std::uint8_t> data);

} // namespace media::PCMUtils
