#pragma once

#include "media/native/kivo_video_decoder.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/rational.h>
}

#include <cstdint>

namespace media::detail {

// The container time in microseconds that a seek to `time_ms` (counted from the container's start at
// `startOffsetUs`) aims at; false for a negative time or one whose target does not fit in 64 bits.
bool videoSeekTarget(int64_t time_ms, int64_t startOffsetUs, int64_t* targetUs) noexcept;

// Before opening: decode with as many threads as the machine has (a long re-encode), instead of the two
// that suit a single thumbnail. Frames come out the same either way.
void useEveryCoreForDecoding(KivoVideoDecoder* decoder) noexcept;

// The opened stream's average frame rate, else its base rate, else 0/1. The encoder of a re-encode needs it
// so its rate control can spread bits over frames.
AVRational videoDecoderFrameRate(const KivoVideoDecoder* decoder) noexcept;

// The last decoded picture when it already is what an H.264 re-encode writes: 8-bit 4:2:0, limited range,
// read with the BT.709 matrix (see kivo_video_decoder_bgra). Null for any other picture, which needs a
// colour conversion.
const AVFrame* videoDecoderBt709Frame(const KivoVideoDecoder* decoder) noexcept;

} // namespace media::detail
