/*
 * Records a debug entry with the versions of the loaded FFmpeg libraries.
 */
#include "diagnostics/Diagnostics.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

namespace media::detail {

void recordFFmpegInitialized(unsigned line) {
    using diagnostics::DiagnosticCategory;
    using diagnostics::DiagnosticLevel;
    diagnostics::Diagnostics::shared().record(
        DiagnosticLevel::debug, DiagnosticCategory::media, "ffmpeg.initialized",
        [] {
            // Each version is one packed integer, major << 16 | minor << 8 | micro, so 59.37.100
            // is stored as 3876196. The functions report the libraries in use at run time, unlike
            // the header macros.
            return diagnostics::DiagnosticFields{{"avutil", static_cast<std::int64_t>(avutil_version())},
                                                 {"avformat", static_cast<std::int64_t>(avformat_version())},
                                                 {"avcodec", static_cast<std::int64_t>(avcodec_version())}};
        },
        "LumoraFFmpegKit/FFmpegContext", line);
}

} // namespace media::detail
