#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace media::ogg {

inline constexpr std::uint8_t beginningOfStream = 0x02;
inline constexpr std::uint8_t endOfStream = 0x04;
inline constexpr std::size_t largestPayload = 255 * 255 - 1; // 255 lacing values, the last one below 255

// The Ogg CRC-32: polynomial 0x04C11DB7, register starting at 0, no reflection, no final XOR.
std::uint32_t crc(std::span<const std::uint8_t> bytes);

// Replaces `page` with one complete page holding `payload` as one whole packet, CRC filled in.
void buildPage(std::vector<std::uint8_t>& page, std::span<const std::uint8_t> payload, std::uint8_t headerType,
               std::uint64_t granule, std::uint32_t serial, std::uint32_t sequence);

} // namespace media::ogg
