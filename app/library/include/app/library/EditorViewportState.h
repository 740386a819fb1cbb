#pragma once

#include "app/records/RecordCoding.h"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

namespace kivo::library {

// The saved timeline viewport of a project's subtitle editor.
struct EditorViewportState {
    std::int64_t version = 1;
    std::int64_t playheadMs = 0;
    double pointsPerSecond = 0;
    std::optional<std::string> selectedTrackID;
    std::optional<std::string> selectedClipID;

    // None unless the state is of version 1 with a finite zoom; otherwise the playhead clamped to the
    // duration (a negative duration counts as 0) and the zoom clamped to 4 ... 120 points per second.
    std::optional<EditorViewportState> validated(std::int64_t durationMs) const;

    static constexpr auto members() {
        using R = EditorViewportState;
        return std::tuple{records::Member{"version", &R::version}, records::Member{"playheadMs", &R::playheadMs},
                          records::Member{"pointsPerSecond", &R::pointsPerSecond},
                          records::Member{"selectedTrackID", &R::selectedTrackID},
                          records::Member{"selectedClipID", &R::selectedClipID}};
    }

    friend bool operator==(const EditorViewportState& a, const EditorViewportState& b) {
        return records::membersEqual(a, b);
    }
};

} // namespace kivo::library
