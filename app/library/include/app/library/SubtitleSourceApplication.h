#pragma once

// The write that brings flat cues into a project's editor store as its source run. The media library runs
// it on the project's write queue (MediaLibrary::applySource, and the legacy cues of a new store); the
// operation itself is handed to the library when it is made, so the library does not depend on it.

#include "app/api/LiveSession.h"
#include "base/Uuid.h"
#include "media/subtitles/SubtitleCue.h"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kivo::library {

class MediaLibrary;

// The inputs of one application.
struct SubtitleSourceRequest {
    base::Uuid projectID;
    std::vector<media::SubtitleCue> cues;
    std::optional<std::int64_t> checkpoint;
    // Present for a job's result: the run that produced the cues; makes the action a replacement.
    std::optional<std::int64_t> runGeneration;
    std::optional<base::Uuid> expectedLiveMediaID;
    std::optional<std::string> jobID;
    // Present for live captions: the time ranges the live translation has covered.
    std::optional<std::vector<api::MediaRange>> coverage;
};

// The body of one application, run on the project's write queue on the main thread. Returns normally
// also when one of its guards turns the call into a no-op.
using ApplySourceOperation = std::function<QCoro::Task<void>(MediaLibrary& library, SubtitleSourceRequest request)>;

} // namespace kivo::library
