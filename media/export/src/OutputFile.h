#pragma once

#include <filesystem>
#include <string>

struct AVIOContext;

namespace media::exporting {

// How an output path is named to FFmpeg: a relative name gets the explicit "file:" prefix.
std::string fileTarget(const std::filesystem::path& path);

// Opens `path` for writing (created or truncated) through libavformat's file protocol only; returns
// FFmpeg's status. `direct` sends every write straight to the file instead of through a buffer.
int openOutputFile(AVIOContext** io, const std::filesystem::path& path, bool direct);

// base::FileError for an FFmpeg code that carries an errno, else FFmpegError::unknown.
[[noreturn]] void throwOutputError(int code, const std::filesystem::path& path);

} // namespace media::exporting
