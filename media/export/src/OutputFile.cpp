/*
 * Opens output files through FFmpeg and turns its error codes into the exceptions callers see.
 */
#include "OutputFile.h"

#include "base/SafeFile.h"
#include "media/input/FFmpegContext.h"
#include "media/input/FFmpegError.h"

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

namespace media::exporting {

// FFmpeg could take text before a colon for a protocol, so "take:1.ogg" becomes "file:take:1.ogg".
std::string fileTarget(const std::filesystem::path& path) {
    const std::string text = path.string();
    return text.starts_with("/") ? text : "file:" + text;
}

int openOutputFile(AVIOContext** io, const std::filesystem::path& path, bool direct) {
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    const int flags = AVIO_FLAG_WRITE | (direct ? AVIO_FLAG_DIRECT : 0);
    const int status = avio_open2(io, fileTarget(path).c_str(), flags, nullptr, &options);
    // Entries that avio_open2 did not use are left in the dictionary, so it is freed on success
    // and failure alike.
    av_dict_free(&options);
    return status;
}

// For example, -28 becomes a FileError carrying errno 28.
void throwOutputError(int code, const std::filesystem::path& path) {
    // FFmpeg's own codes are negated four-character tags; errno values stay small.
    if (code < 0 && -code < 4096)
        throw base::FileError("output_write_failed", -code, path);
    throw FFmpegError::unknown(code, FFmpegContext::errorDescription(code));
}

} // namespace media::exporting
