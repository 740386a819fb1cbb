/*
 * Maps each error case to a fixed code and a readable message, which the constructor passes to
 * base::Error while keeping the case itself.
 */
#include "media/subtitles/MediaOperationError.h"

namespace media {

MediaOperationError::MediaOperationError(Case errorCase)
    : base::Error(codeOf(errorCase), descriptionOf(errorCase)), case_(errorCase) {}

const char* MediaOperationError::codeOf(Case errorCase) noexcept {
    switch (errorCase) {
    case invalidSubtitles: return "invalid_subtitles";
    case invalidAudio: return "invalid_audio";
    case unsupportedMedia: return "unsupported_media";
    case outputFailed: return "output_failed";
    case cancelled: return "cancelled";
    }
    // Reached only by a value outside the listed cases. With no default label in the switch,
    // compilers can warn when a new case is left out; descriptionOf follows the same pattern.
    return "output_failed";
}

const char* MediaOperationError::descriptionOf(Case errorCase) noexcept {
    switch (errorCase) {
    case invalidSubtitles: return "The subtitle timing or text is invalid.";
    case invalidAudio: return "The audio could not be encoded.";
    case unsupportedMedia: return "This video format cannot be exported.";
    case outputFailed: return "The video could not be saved.";
    case cancelled: return "The operation was cancelled.";
    }
    return "The video could not be saved.";
}

} // namespace media
