/*
 * Turns a kind of playback failure into an error with a fixed code and an English message, both
 * looked up by switch and passed to base::Error at construction. The kind is stored as well, so
 * the translation is looked up when the text is asked for, not when the error is made.
 */
#include "app/platform/MediaPlaybackError.h"

#include <QCoreApplication>

namespace kivo::platform {

MediaPlaybackError::MediaPlaybackError(Case kind) : base::Error(codeOf(kind), messageOf(kind)), kind_(kind) {}

const char* MediaPlaybackError::codeOf(Case kind) {
    switch (kind) {
        case Case::unreadable: return "unreadable";
        case Case::audioTrack: return "audio_track";
        case Case::unsupportedVideo: return "unsupported_video";
        case Case::timedOut: return "playback_timed_out";
        case Case::playerUnavailable: return "player_unavailable";
    }
    // A value outside the cases above is treated as unreadable, and messageOf() falls back the
    // same way.
    return "unreadable";
}

const char* MediaPlaybackError::messageOf(Case kind) {
    switch (kind) {
        case Case::unreadable: return "Unable to open this media file.";
        case Case::audioTrack: return "Could not select the audio track.";
        case Case::unsupportedVideo: return "This video encoding is not supported.";
        case Case::timedOut: return "The video took too long to start playing. Please try again.";
        case Case::playerUnavailable:
            return "The video player could not start, so this video cannot be shown. Editing and exporting still work.";
    }
    return "Unable to open this media file.";
}

QString MediaPlaybackError::localizedDescription() const {
    // The English text is the translation key and the fallback.
    return QCoreApplication::translate("MediaPlaybackError", messageOf(kind_));
}

} // namespace kivo::platform
