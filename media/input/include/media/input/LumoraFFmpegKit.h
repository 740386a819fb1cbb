#pragma once

#include "media/input/FFmpegContext.h"

#include <string>
#include <vector>

// The media framework's facade: its version and what the linked FFmpeg build can read.
namespace LumoraFFmpegKit {

inline constexpr const char* version = "1.0.0";

// FFmpeg's own version text, or "unknown".
std::string ffmpegVersion();

// Lower-case file extensions of the containers the framework opens, in a fixed order.
const std::vector<std::string>& supportedContainers();

// Names of every audio decoder of the build, sorted by code point; computed on each call.
std::vector<std::string> supportedAudioCodecs();

// Every demuxer name of the build (aliases split at ","), without duplicates, sorted; computed on each call.
std::vector<std::string> supportedDemuxers();

void initialize();
void setLogLevel(media::FFmpegLogLevel level);

} // namespace LumoraFFmpegKit
