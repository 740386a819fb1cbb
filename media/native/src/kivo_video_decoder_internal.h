#pragma once

#include "media/native/kivo_video_decoder.h"

extern "C" {
#include <libavutil/rational.h>
}

namespace media::detail {

// The opened stream's average frame rate, else its base rate, else 0/1. The encoder of a re-encode needs it
// so its rate control can spread bits over frames.
AVRational videoDecoderFrameRate(const KivoVideoDecoder* decoder) noexcept;

} // namespace media::detail
