/*
 * Derives a repeatable id for a clip that stems from a source, so equal inputs give equal ids.
 * Clip::source_identity hands its run, generation, cue and track to source_clip_id, which hashes
 * the text built by source_clip_name and shapes the result as a version 5 UUID.
 */
#include "editor_core/model/SourceIdentity.h"

#include "editor_core/model/Records.h"

#include <base/Digest.h>
#include <base/Hex.h>

#include <array>
#include <cctype>

namespace editor_core::model {
namespace {

// The OID namespace, 6ba7b812-9dad-11d1-80b4-00c04fd430c8.
constexpr std::array<unsigned char, 16> oidNamespace{0x6b, 0xa7, 0xb8, 0x12, 0x9d, 0xad, 0x11, 0xd1,
                                                     0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

} // namespace

// The lengths in front of both ids keep different inputs from giving the same text: "r1" with
// generation 2 starts 2:r12: while "r" with generation 12 starts 1:r12:. The last part runs to the
// end and needs no length.
std::string source_clip_name(std::string_view runId, std::uint32_t generation, std::string_view cueId, std::string_view x) {
    std::string name;
    name.reserve(runId.size() + cueId.size() + x.size() + 32);
    name += std::to_string(runId.size());
    name += ':';
    name += runId;
    name += std::to_string(generation);
    name += ':';
    name += std::to_string(cueId.size());
    name += ':';
    name += cueId;
    name += x;
    return name;
}

std::string source_clip_id(std::string_view runId, std::uint32_t generation, std::string_view cueId, std::string_view x) {
    base::Digest digest(base::Digest::Algorithm::sha1);
    digest.update(oidNamespace.data(), oidNamespace.size());
    digest.update(source_clip_name(runId, generation, cueId, x));
    const std::string hex = digest.finalHex();

    std::array<unsigned char, 16> bytes{};
    // SHA-1 gives 40 hex digits, of which the first 32 are used.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<unsigned char>(base::hexValue(hex[2 * i]) * 16 + base::hexValue(hex[2 * i + 1]));
    // Puts version 5 in the high nibble, so 0xa7 becomes 0x57; the next line sets the variant
    // bits, so 0xc3 becomes 0x83.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x50);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);

    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0f];
    }
    return text;
}

std::optional<std::string> Clip::source_identity() const {
    const auto* source = std::get_if<SourceContent>(&content);
    // Overrides on the clip do not enter its identity; other content has none.
    if (!source)
        return std::nullopt;
    return source_clip_id(source->runId, source->generation, source->cueId, trackId);
}

} // namespace editor_core::model
