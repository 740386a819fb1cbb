#pragma once

#include "app/library/RecordCoding.h"

#include "base/Uuid.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace kivo::library {

// What an export produces, in the order of the export menu.
enum class SubtitleExportKind { hard, soft, srt, vtt };

inline constexpr std::array<SubtitleExportKind, 4> allSubtitleExportKinds{
    SubtitleExportKind::hard, SubtitleExportKind::soft, SubtitleExportKind::srt, SubtitleExportKind::vtt};

const char* rawValue(SubtitleExportKind kind) noexcept;
// The display text of a kind in the base language; it is also the translation key.
const char* title(SubtitleExportKind kind) noexcept;
// Exactly "hard", "soft", "srt" or "vtt" (case-sensitive); anything else gives none.
std::optional<SubtitleExportKind> subtitleExportKind(std::string_view rawValue) noexcept;

// The record of one export run, kept inside the project record (its current and its last completed run).
struct LocalSubtitleExport {
    base::Uuid id;
    SubtitleExportKind kind = SubtitleExportKind::srt;
    std::string status; // "running", "completed", "failed", "cancelled", "interrupted"; any text is kept
    std::string filename;
    std::int64_t revision = 0;
    std::optional<std::string> failure;
    std::optional<std::string> coreRevision;
    std::optional<std::string> snapshotKey;
    std::optional<std::string> snapshotHash;
    std::optional<std::string> renderSignature;
    std::optional<std::vector<std::string>> selectedTrackIDs;

    static constexpr auto fields() {
        using R = LocalSubtitleExport;
        return std::tuple{record::Field{"id", &R::id},
                          record::Field{"kind", &R::kind},
                          record::Field{"status", &R::status},
                          record::Field{"filename", &R::filename},
                          record::Field{"revision", &R::revision},
                          record::Field{"failure", &R::failure},
                          record::Field{"coreRevision", &R::coreRevision},
                          record::Field{"snapshotKey", &R::snapshotKey},
                          record::Field{"snapshotHash", &R::snapshotHash},
                          record::Field{"renderSignature", &R::renderSignature},
                          record::Field{"selectedTrackIDs", &R::selectedTrackIDs}};
    }

    friend bool operator==(const LocalSubtitleExport& a, const LocalSubtitleExport& b) {
        return record::equalFields(a, b);
    }
};

namespace record {
// A kind is its raw value; any other text fails as corrupted data, with no fallback kind.
template <>
struct Plain<SubtitleExportKind> {
    static void read(const InJson& j, SubtitleExportKind& out);
    static OutJson write(SubtitleExportKind kind) { return OutJson(rawValue(kind)); }
};
} // namespace record

} // namespace kivo::library
