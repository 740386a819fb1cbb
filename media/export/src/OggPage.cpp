/*
 * Builds single Ogg pages in memory: a 27-byte header, a table of segment lengths, the payload,
 * and a checksum over all of it.
 */
#include "OggPage.h"

#include <array>
#include <cstring>
#include <stdexcept>

namespace media::ogg {

namespace {

// One step of eight bit-shifts per byte value, so the page CRC is one lookup per byte.
constexpr std::array<std::uint32_t, 256> crcTable = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t value = 0; value < 256; ++value) {
        std::uint32_t r = value << 24;
        for (int bit = 0; bit < 8; ++bit)
            r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
        table[value] = r;
    }
    return table;
}();

void putLE(std::uint8_t* at, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

} // namespace

// Each byte is combined with the register's top byte to pick the table entry; the single byte 0x01
// gives 0x04C11DB7.
std::uint32_t crc(std::span<const std::uint8_t> bytes) {
    std::uint32_t r = 0;
    for (const std::uint8_t byte : bytes)
        r = (r << 8) ^ crcTable[((r >> 24) ^ byte) & 0xFF];
    return r;
}

void buildPage(std::vector<std::uint8_t>& page, std::span<const std::uint8_t> payload, std::uint8_t headerType,
               std::uint64_t granule, std::uint32_t serial, std::uint32_t sequence) {
    if (payload.size() > largestPayload)
        throw std::length_error("an Ogg page holds at most 65024 payload bytes");
    // A packet ends at the first length below 255, so 600 bytes are listed as 255, 255, 90, and
    // 255 bytes as 255, 0. The largest payload needs 255 entries, which still fits the count byte.
    const std::size_t segments = payload.size() / 255 + 1;
    page.resize(27 + segments + payload.size());
    std::uint8_t* p = page.data();
    std::memcpy(p, "OggS", 4);
    p[4] = 0;
    p[5] = headerType;
    putLE(p + 6, granule, 8);
    putLE(p + 14, serial, 4);
    putLE(p + 18, sequence, 4);
    // The checksum is computed with its own field at zero, and a reused page may still hold the
    // previous value here.
    putLE(p + 22, 0, 4);
    p[26] = static_cast<std::uint8_t>(segments);
    std::memset(p + 27, 255, segments - 1);
    p[27 + segments - 1] = static_cast<std::uint8_t>(payload.size() % 255);
    // An empty span may have a null pointer, which memcpy must not be given.
    if (!payload.empty())
        std::memcpy(p + 27 + segments, payload.data(), payload.size());
    putLE(p + 22, crc(page), 4);
}

} // namespace media::ogg
