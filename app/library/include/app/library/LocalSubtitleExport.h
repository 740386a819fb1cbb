#pragma once

#include "app/records/RecordCoding.h"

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

    static constexpr auto members() {
        using R = LocalSubtitleExport;
        return std::tuple{records::Member{"id", &R::id},
                          records::Member{"kind", &R::kind},
                          records::Member{"status", &R::status},
                          records::Member{"filename", &R::filename},
                          records::Member{"revision", &R::revision},
                          records::Member{"failure", &R::failure},
                          records::Member{"coreRevision", &R::coreRevision},
                          records::Member{"snapshotKey", &R::snapshotKey},
                          records::Member{"snapshotHash", &R::snapshotHash},
                          records::Member{"renderSignature", &R::renderSignature},
                          records::Member{"selectedTrackIDs", &R::selectedTrackIDs}};
    }

    friend bool operator==(const LocalSubtitleExport& a, const LocalSubtitleExport& b) {
        return records::membersEqual(a, b);
    }
};

} // namespace kivo::library

// A kind is its raw value; any other text fails as corrupted data, with no fallback kind.
template <>
struct kivo::records::Coder<kivo::library::SubtitleExportKind> {
    static void read(const Json& j, library::SubtitleExportKind& out);
    static OrderedJson write(library::SubtitleExportKind kind) { return OrderedJson(rawValue(kind)); }
};
