/*
 * Converts captured float or 16-bit audio into mono 16-bit PCM at outputRate with libswresample.
 * convert() builds a resampler for the first chunk and again whenever the format changes. In
 * between, the resampler carries samples over from one chunk to the next, so the chunks of a
 * stream must come in order. reset() drops that state before an unrelated stream.
 */
#include "app/platform/PcmConverter.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <bit>

namespace kivo::platform {

static_assert(std::endian::native == std::endian::little, "chunks are delivered in the machine's order");

struct PcmConverter::Resampler {
    SwrContext* context = nullptr;
    ~Resampler() { swr_free(&context); }
};

namespace {

AVSampleFormat avFormat(CaptureFormat::Sample sample) {
    return sample == CaptureFormat::Sample::float32 ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_S16;
}

SwrContext* makeContext(const CaptureFormat& in) {
    if (in.sampleRate <= 0 || in.channels <= 0 || in.channels > 64)
        return nullptr;
    AVChannelLayout inLayout{};
    AVChannelLayout outLayout{};
    av_channel_layout_default(&inLayout, in.channels);
    av_channel_layout_default(&outLayout, 1);
    SwrContext* context = nullptr;
    const int made = swr_alloc_set_opts2(&context, &outLayout, AV_SAMPLE_FMT_S16, PcmConverter::outputRate,
                                         &inLayout, avFormat(in.sample), in.sampleRate, 0, nullptr);
    // The context has its own copies of the layouts, so these are released on success and failure
    // alike.
    av_channel_layout_uninit(&inLayout);
    av_channel_layout_uninit(&outLayout);
    if (made < 0 || swr_init(context) < 0) {
        swr_free(&context);
        return nullptr;
    }
    return context;
}

} // namespace

PcmConverter::PcmConverter() = default;
PcmConverter::~PcmConverter() = default;

int PcmConverter::outputCapacity(int frames, int sampleRate) noexcept {
    if (frames <= 0 || sampleRate <= 0)
        return 64;
    // The product is taken in 64 bits because it can exceed an int. For 480 frames at 48000 Hz, a
    // hundredth of a second, the result is outputRate / 100 plus 64 spare samples for what earlier
    // chunks left behind.
    return static_cast<int>(static_cast<std::int64_t>(frames) * outputRate / sampleRate) + 64;
}

void PcmConverter::reset() noexcept {
    resampler_.reset();
    // Forgetting the format too lets the next convert() try again even with one that failed
    // before.
    input_.reset();
}

std::optional<QByteArray> PcmConverter::convert(const CaptureFormat& format, const void* data, int frames) {
    if (!data || frames <= 0)
        return std::nullopt;
    if (!resampler_ || !input_ || *input_ != format) {
        // Stored even when making it failed, so a broken format is not retried on every chunk of it.
        resampler_.reset();
        input_ = format;
        ++made_;
        if (SwrContext* context = makeContext(format)) {
            resampler_ = std::make_unique<Resampler>();
            resampler_->context = context;
        }
    }
    if (!resampler_)
        return std::nullopt;

    const int capacity = outputCapacity(frames, format.sampleRate);
    QByteArray chunk(capacity * 2, Qt::Uninitialized);
    auto* out = reinterpret_cast<std::uint8_t*>(chunk.data());
    const auto* in = static_cast<const std::uint8_t*>(data);
    // Whatever does not fit stays inside the resampler for the next chunk; the stream does not end here.
    const int converted = swr_convert(resampler_->context, &out, capacity, &in, frames);
    // Zero is normal while the resampler is still filling its filter; the input is kept inside it,
    // not lost.
    if (converted <= 0)
        return std::nullopt;
    chunk.truncate(converted * 2);
    return chunk;
}

} // namespace kivo::platform
