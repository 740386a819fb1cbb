#pragma once

#include "app/library/RecordCoding.h"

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

    static constexpr auto fields() {
        using R = EditorViewportState;
        return std::tuple{record::Field{"version", &R::version}, record::Field{"playheadMs", &R::playheadMs},
                          record::Field{"pointsPerSecond", &R::pointsPerSecond},
                          record::Field{"selectedTrackID", &R::selectedTrackID},
                          record::Field{"selectedClipID", &R::selectedClipID}};
    }

    friend bool operator==(const EditorViewportState& a, const EditorViewportState& b) {
        return record::equalFields(a, b);
    }
};

} // namespace kivo::library
