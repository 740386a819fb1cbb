#pragma once

#include "media/input/MediaInfo.h"

#include <optional>
#include <vector>

namespace media::detail {

// The main audio stream: FFmpeg's best stream with a decoder, else the first default decodable stream, else
// the first decodable one, else the first one; none without audio streams.
inline std::optional<AudioStreamInfo> chooseMainAudio(const std::vector<AudioStreamInfo>& streams, int bestIndex) {
    for (const auto& info : streams)
        if (info.streamIndex == bestIndex)
            return info;
    for (const auto& info : streams)
        if (info.isDefault && info.isDecodable)
            return info;
    for (const auto& info : streams)
        if (info.isDecodable)
            return info;
    if (streams.empty())
        return std::nullopt;
    return streams.front();
}

} // namespace media::detail
