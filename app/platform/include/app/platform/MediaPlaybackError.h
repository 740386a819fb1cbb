#pragma once

#include "base/Error.h"

#include <QString>

namespace kivo::platform {

// The player's failures, each with its fixed text for the user.
class MediaPlaybackError : public base::Error {
public:
    // `timedOut`: playback did not begin within its bound; `playerUnavailable`: the player itself (libVLC)
    // could not start.
    enum class Case { unreadable, audioTrack, unsupportedVideo, timedOut, playerUnavailable };

    explicit MediaPlaybackError(Case kind);

    Case kind() const noexcept { return kind_; }
    // The text shown to the user, translated when a translation is installed.
    QString localizedDescription() const;

    static const char* codeOf(Case kind);
    static const char* messageOf(Case kind);

private:
    Case kind_;
};

} // namespace kivo::platform
