/*
 * Turns the packets of one audio stream into 16-bit PCM windows with exact sample positions. read
 * pulls frames through receiveFrame, consumeFrame places them on the time line and hands them to
 * resample, and the converted samples wait in blocks_ until read copies them out. cursor_ is the
 * next output sample to deliver: a window that starts there goes on decoding, while another start
 * goes through seek, which rebuilds the decoder and clears all state behind it. The FFmpeg objects
 * are raw pointers owned by the session and freed by hand.
 */
#include "AudioDecodingSession.h"

#include "StreamTime.h"
#include "media/input/FFmpegError.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace media {

namespace {

// Divided by the sample rate or the bytes per second, this gives the longest time in seconds whose
// samples or bytes still fit in 64 bits.
constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();

// Half away from zero, the same way for every position computed here.
std::int64_t roundedSample(double value) {
    // The constant is the largest double below 0.5. With 0.5 itself, an input of
    // 0.49999999999999994 would add up to 1.0 and round to 1; here it stays 0, while 0.5 still
    // gives 1 and 2.5 gives 3.
    return static_cast<std::int64_t>(value + std::copysign(0.49999999999999994, value));
}

std::string layoutText(const AVChannelLayout& layout) {
    std::array<char, 128> buffer{};
    av_channel_layout_describe(&layout, buffer.data(), buffer.size());
    return std::string(buffer.data());
}

} // namespace

AudioDecodingSession::AudioDecodingSession(const MediaURL& url, AudioFormat outputFormat,
                                           std::optional<int> streamIndex, Query isCancelled) {
    // bytesPerFrame counts two bytes per channel and the resampler is set up for signed 16-bit
    // output, so another bit depth has to be refused here.
    if (outputFormat.sampleRate < 1 || outputFormat.sampleRate > 384000 || outputFormat.channels < 1 ||
        outputFormat.channels > 64 || outputFormat.bitDepth != 16)
        throw FFmpegError::unsupportedOutputFormat();
    // From here on a throw runs the destructor of the members built so far, which releases them.
    struct Cleanup {
        // A constructor that throws does not get its own destructor run, so these raw pointers
        // would leak without the guard. The resampler is absent because consumeFrame creates it
        // later, during a read.
        AudioDecodingSession* session;
        bool armed = true;
        ~Cleanup() {
            if (armed) {
                avcodec_free_context(&session->codecContext_);
                av_packet_free(&session->packet_);
                av_frame_free(&session->frame_);
            }
        }
    } cleanup{this};

    input_ = MediaInput::open(url, std::move(isCancelled));
    outputFormat_ = AudioFormat(outputFormat.sampleRate, outputFormat.channels, 16);

    const MediaInfo info = input_->mediaInfo();
    if (info.audioStreams.empty())
        throw FFmpegError::noAudioStream();
    // Points into info, which therefore has to stay a named local until the last use of chosen.
    const AudioStreamInfo* chosen = nullptr;
    if (!streamIndex) {
        // Relies on audioInfo being set whenever audioStreams is not empty.
        chosen = &*info.audioInfo;
    } else {
        for (const auto& stream : info.audioStreams)
            if (stream.streamIndex == *streamIndex)
                chosen = &stream;
        if (!chosen)
            throw FFmpegError::invalidStreamIndex(*streamIndex);
    }
    streamIndex_ = chosen->streamIndex;
    trackStart_ = chosen->startTime;

    const AVStream* stream = input_->context()->streams[streamIndex_];
    // Both parts must be positive: seek divides by the numerator, and time stamps are scaled by
    // the whole fraction.
    if (stream->time_base.num <= 0 || stream->time_base.den <= 0)
        throw FFmpegError::invalidTimeRange();
    timeBaseNum_ = stream->time_base.num;
    timeBaseDen_ = stream->time_base.den;
    // Stream time stamps minus this value are the times read works with; seek adds it back before
    // it talks to the demuxer.
    origin_ = MediaInput::formatOrigin(input_->context());

    openDecoder();
    if (!(packet_ = av_packet_alloc()))
        throw FFmpegError::cannotAllocatePacket();
    if (!(frame_ = av_frame_alloc()))
        throw FFmpegError::cannotAllocateFrame();
    // Nothing after this point can throw, so ownership passes to the destructor.
    cleanup.armed = false;
}

AudioDecodingSession::~AudioDecodingSession() {
    swr_free(&resampler_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&codecContext_);
}

// Used by the constructor and by each seek. A new context drops frames still buffered in the
// decoder and also ends its draining state, in which it would accept no further packets. If a step
// throws, the half-built context stays in codecContext_ for its owner to free.
void AudioDecodingSession::openDecoder() {
    avcodec_free_context(&codecContext_);
    const AVCodecParameters* parameters = input_->context()->streams[streamIndex_]->codecpar;
    const AVCodec* decoder = avcodec_find_decoder(parameters->codec_id);
    if (!decoder)
        throw FFmpegError::decoderNotFound(static_cast<std::uint32_t>(parameters->codec_id));
    if (!(codecContext_ = avcodec_alloc_context3(decoder)))
        throw FFmpegError::cannotAllocateDecoderContext();
    if (const int result = avcodec_parameters_to_context(codecContext_, parameters); result < 0)
        throw FFmpegError::cannotOpenDecoder(result);
    codecContext_->pkt_timebase = AVRational{timeBaseNum_, timeBaseDen_};
    if (const int result = avcodec_open2(codecContext_, decoder, nullptr); result < 0)
        throw FFmpegError::cannotOpenDecoder(result);
}

void AudioDecodingSession::checkCancelled(const Query& isCancelled) const {
    if (isCancelled && isCancelled())
        throw FFmpegError::cancelled();
}

AudioChunk AudioDecodingSession::read(double start, double duration, Query isCancelled) {
    const std::int64_t rate = outputFormat_.sampleRate;
    const std::int64_t bytesPerSecond = bytesPerFrame() * rate;
    // The comparisons are negated so that a sum that is not a number fails too. They keep s1 and
    // the window's size in bytes within 64 bits; at 48000 Hz stereo, the second limit uses 192000
    // bytes per second.
    if (!std::isfinite(start) || start < 0 || !std::isfinite(duration) || duration <= 0 ||
        !(static_cast<double>(int64Max / rate) > start + duration) ||
        !(static_cast<double>(int64Max / bytesPerSecond) >= duration))
        throw FFmpegError::invalidTimeRange();

    input_->cancellation()->setIsCancelled(isCancelled);
    checkCancelled(isCancelled);

    // Both edges are rounded from absolute times, so windows that touch share an edge and rounding
    // does not pile up. At 8000 Hz, windows of 0.0003 s (2.4 samples) end at samples 2, 5 and 7;
    // adding a rounded length of 2 would give 2, 4 and 6.
    const std::int64_t s0 = roundedSample(start * static_cast<double>(rate));
    const std::int64_t s1 = roundedSample((start + duration) * static_cast<double>(rate));
    // cursor_ starts at 0, so a first window at the beginning of the file needs no seek.
    if (s0 != cursor_)
        seek(s0, start, isCancelled);

    const std::size_t frameBytes = static_cast<std::size_t>(bytesPerFrame());
    std::vector<std::uint8_t> output;
    // The window's size is known; reserve it, but never more than a bounded amount up front.
    output.reserve(std::min<std::size_t>(static_cast<std::size_t>(std::max<std::int64_t>(s1 - s0, 0)) * frameBytes,
                                         std::size_t(64) << 20));
    // Each pass takes one step: decode when no block is queued, otherwise drop, pad or copy from
    // the front block. With the cursor at 100, s1 at 500 and a block covering 150 to 400, it
    // writes 50 samples of silence, then copies 250, then decodes on from 400.
    while (cursor_ < s1) {
        checkCancelled(isCancelled);
        if (blocks_.empty()) {
            // The end of the stream is not padded, so the window comes out short or empty.
            if (outputEnded_)
                break;
            if (receiveFrame(isCancelled)) {
                consumeFrame();
                av_frame_unref(frame_);
            } else {
                // The resampler may still hold the last samples. They are queued before the end is
                // marked, and the next pass delivers them because it looks at blocks_ before
                // outputEnded_.
                drainResampler();
                outputEnded_ = true;
            }
            continue;
        }
        PCMBlock& block = blocks_.front();
        const std::int64_t b0 = block.start;
        const std::int64_t b1 = b0 + static_cast<std::int64_t>(block.data.size() / frameBytes);
        // The block lies wholly before the cursor, as after an early seek or a time stamp that
        // jumped back.
        if (cursor_ >= b1) {
            blocks_.pop_front();
        } else if (cursor_ < b0) {
            // A gap in the stream becomes silence, cut at the window's end. The block stays queued
            // for a later pass or the next read.
            const std::int64_t until = std::min(b0, s1);
            output.resize(output.size() + static_cast<std::size_t>(until - cursor_) * frameBytes, 0);
            cursor_ = until;
        } else {
            // A block that reaches past s1 is kept, and the next adjacent window continues inside
            // it.
            const std::int64_t until = std::min(b1, s1);
            const auto from = block.data.begin() + static_cast<std::ptrdiff_t>((cursor_ - b0) * frameBytes);
            output.insert(output.end(), from, from + static_cast<std::ptrdiff_t>((until - cursor_) * frameBytes));
            cursor_ = until;
            if (cursor_ == b1)
                blocks_.pop_front();
        }
    }

    const auto sampleCount = static_cast<std::int64_t>(output.size() / frameBytes);
    // The times are those of the samples delivered, not the ones asked for. cursor_ equals s0 plus
    // sampleCount here, so a caller that passes start plus duration back in continues without a
    // seek.
    return AudioChunk(std::move(output), static_cast<double>(s0) / static_cast<double>(rate),
                      static_cast<double>(sampleCount) / static_cast<double>(rate), sampleCount);
}

void AudioDecodingSession::seek(std::int64_t firstSample, double time, const Query& isCancelled) {
    ++statistics_.seeks;
    // Aims one second before the window, rounded down to a stream tick. For a time of 10 s, an
    // origin of 0 and a time base of 1/90000 that is tick 810000.
    const double target = std::floor((std::max(time - 1, 0.0) + origin_) * timeBaseDen_ / timeBaseNum_);
    // A target beyond 64 bits cannot be expressed in the stream's time base.
    if (!std::isfinite(target) || target >= 9.2e18 || target <= -9.2e18)
        throw FFmpegError::invalidTimeRange();
    const auto timestamp = static_cast<std::int64_t>(target);

    const std::string formatName = input_->context()->iformat->name;
    // For these two formats no seek is tried. The file is opened again and decoded from its
    // beginning, and read drops what lies before the cursor.
    bool reopen = formatName == "rm" || formatName == "mpeg";
    if (!reopen) {
        // The upper limit equals the target, so the demuxer may land earlier but not later;
        // landing late would lose the start of the window.
        const int result = avformat_seek_file(input_->context(), streamIndex_, std::numeric_limits<std::int64_t>::min(),
                                              timestamp, timestamp, AVSEEK_FLAG_BACKWARD);
        // Checked before the result is used, so that a seek that failed through cancellation does
        // not lead to a reopen.
        checkCancelled(isCancelled);
        reopen = result < 0;
    }
    if (reopen) {
        ++statistics_.reopens;
        input_ = MediaInput::open(input_->url(), isCancelled);
    }

    // Must follow the reopen, because it takes the codec parameters from the current input_.
    // Everything below belongs to the old position; with the signature gone, the next frame builds
    // a new resampler and sets the output position from its own time.
    openDecoder();
    av_packet_unref(packet_);
    av_frame_unref(frame_);
    swr_free(&resampler_);
    resamplerSignature_.reset();
    packetPending_ = inputEnded_ = drainSent_ = outputEnded_ = false;
    nextInputTime_.reset();
    lastInputTimestamp_.reset();
    nextOutputSample_.reset();
    blocks_.clear();
    cursor_ = firstSample;
}

// Leaves a decoded frame in frame_ and returns true, or returns false once the decoder is drained.
// The decoder is asked for a frame first and fed only when it answers EAGAIN, one packet per
// round.
bool AudioDecodingSession::receiveFrame(const Query& isCancelled) {
    checkCancelled(isCancelled);
    for (;;) {
        const int received = avcodec_receive_frame(codecContext_, frame_);
        if (received >= 0)
            return true;
        if (received == AVERROR_EOF)
            return false;
        if (received != AVERROR(EAGAIN))
            throw FFmpegError::decodingFailed(received);

        if (packetPending_) {
            const int sent = avcodec_send_packet(codecContext_, packet_);
            if (sent < 0)
                throw FFmpegError::decodingFailed(sent);
            // Unreferenced only after the decoder took the packet; until then packetPending_ marks
            // packet_ as occupied.
            av_packet_unref(packet_);
            packetPending_ = false;
        } else if (!inputEnded_) {
            checkCancelled(isCancelled);
            for (;;) {
                const int read = av_read_frame(input_->context(), packet_);
                if (read < 0) {
                    // An interrupted read also reports an error, so cancellation is looked at
                    // first and is not passed on as a reading failure.
                    checkCancelled(isCancelled);
                    if (read != AVERROR_EOF)
                        throw FFmpegError::readingFailed(read);
                    inputEnded_ = true;
                    break;
                }
                if (packet_->stream_index == streamIndex_) {
                    packetPending_ = true;
                    break;
                }
                av_packet_unref(packet_);
                // Long runs of packets from other streams are skipped here, and without this check
                // they could not be interrupted.
                checkCancelled(isCancelled);
            }
        } else {
            // A draining decoder should give frames or report the end. Another EAGAIN would make
            // this loop spin for ever, so it counts as an error.
            if (drainSent_)
                throw FFmpegError::decodingFailed(AVERROR(EAGAIN));
            const int sent = avcodec_send_packet(codecContext_, nullptr);
            if (sent < 0 && sent != AVERROR_EOF)
                throw FFmpegError::decodingFailed(sent);
            drainSent_ = true;
        }
        checkCancelled(isCancelled);
    }
}

void AudioDecodingSession::consumeFrame() {
    if (frame_->sample_rate < 1 || frame_->nb_samples < 0)
        throw FFmpegError::decodingFailed(AVERROR_INVALIDDATA);

    const AVRational timeBase{timeBaseNum_, timeBaseDen_};
    std::int64_t raw = frame_->best_effort_timestamp;
    if (!detail::isSet(raw))
        raw = frame_->pts;
    double time = 0;
    if (!detail::isSet(raw)) {
        // A frame without a time stamp follows the previous one; with no previous frame it is
        // placed at the track's start.
        time = nextInputTime_.value_or(trackStart_);
    } else {
        const double converted = detail::streamSeconds(raw, timeBase) - origin_;
        time = converted;
        // Timestamps that do not move forward are ignored: the frame follows the previous one.
        if (lastInputTimestamp_ && time <= *lastInputTimestamp_ && nextInputTime_)
            time = *nextInputTime_;
        // Keeps the stamp itself rather than the corrected time, so the next frame is compared
        // stamp to stamp.
        lastInputTimestamp_ = converted;
    }
    const double rate = outputFormat_.sampleRate;
    if (!std::isfinite(time) || !(std::abs(time) < static_cast<double>(int64Max / outputFormat_.sampleRate)))
        throw FFmpegError::invalidTimeRange();

    // Names the input format, for example "44100:8:stereo"; a change in any part calls for a new
    // resampler.
    const std::string signature = std::to_string(frame_->sample_rate) + ":" + std::to_string(frame_->format) + ":" +
                                  layoutText(frame_->ch_layout);
    // Deviations up to 10 ms are absorbed and the samples simply run on. If 2.000 s is expected at
    // 48000 Hz, a stamp of 2.004 changes nothing, while 2.5 restarts the output at sample 120000
    // and read fills the gap with silence.
    const bool jump = nextInputTime_ && std::abs(time - *nextInputTime_) > 0.01;
    if (!resamplerSignature_ || *resamplerSignature_ != signature || jump) {
        // The old resampler's tail has to be queued while nextOutputSample_ still refers to the
        // old position.
        drainResampler();
        swr_free(&resampler_);
        AVChannelLayout outputLayout{};
        av_channel_layout_default(&outputLayout, outputFormat_.channels);
        AVChannelLayout inputLayout{};
        // Frames of some decoders name only a channel count; give them the usual layout for it.
        if (frame_->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
            av_channel_layout_default(&inputLayout, frame_->ch_layout.nb_channels);
        else
            av_channel_layout_copy(&inputLayout, &frame_->ch_layout);
        const int allocated = swr_alloc_set_opts2(&resampler_, &outputLayout, AV_SAMPLE_FMT_S16,
                                                  outputFormat_.sampleRate, &inputLayout,
                                                  static_cast<AVSampleFormat>(frame_->format), frame_->sample_rate,
                                                  0, nullptr);
        // Released before the results are checked, so the throws below leak neither layout.
        av_channel_layout_uninit(&inputLayout);
        av_channel_layout_uninit(&outputLayout);
        if (allocated < 0 || !resampler_)
            throw FFmpegError::cannotInitResampler(allocated < 0 ? allocated : AVERROR(ENOMEM));
        if (const int initialized = swr_init(resampler_); initialized < 0)
            throw FFmpegError::cannotInitResampler(initialized);
        ++statistics_.resamplerBuilds;
        resamplerSignature_ = signature;
        // Set only when a resampler is built. After that, positions advance by the number of
        // samples converted, so rounding errors of single frames do not add up.
        nextOutputSample_ = roundedSample(time * rate);
    }
    nextInputTime_ = time + static_cast<double>(frame_->nb_samples) / frame_->sample_rate;

    if (!frame_->extended_data)
        throw FFmpegError::decodingFailed(AVERROR_INVALIDDATA);
    resample(const_cast<const std::uint8_t* const*>(frame_->extended_data), frame_->nb_samples);
}

// Flushes by converting with no input. The delay may stay above zero although nothing more comes
// out, so an unchanged output position also ends the loop.
void AudioDecodingSession::drainResampler() {
    while (resampler_ && swr_get_delay(resampler_, outputFormat_.sampleRate) > 0) {
        const auto before = nextOutputSample_;
        resample(nullptr, 0);
        if (nextOutputSample_ == before)
            break;
    }
}

void AudioDecodingSession::resample(const std::uint8_t* const* planes, int count) {
    if (!resampler_)
        return;
    // An upper bound that includes samples still buffered in the resampler. At least one frame is
    // allocated, so that out points to real memory.
    int capacity = swr_get_out_samples(resampler_, count);
    if (capacity < 0)
        throw FFmpegError::resamplingFailed(capacity);
    capacity = std::max(capacity, 1);
    const std::size_t frameBytes = static_cast<std::size_t>(bytesPerFrame());
    std::vector<std::uint8_t> data(static_cast<std::size_t>(capacity) * frameBytes, 0);
    std::uint8_t* out = data.data();
    const int converted = swr_convert(resampler_, &out, capacity, const_cast<const std::uint8_t**>(planes), count);
    if (converted < 0)
        throw FFmpegError::resamplingFailed(converted);
    // Nothing converted means the resampler kept the input for later. No block is queued then, so
    // those in blocks_ are not empty.
    if (converted > 0) {
        data.resize(static_cast<std::size_t>(converted) * frameBytes);
        const std::int64_t start = nextOutputSample_.value_or(0);
        blocks_.push_back(PCMBlock{start, std::move(data)});
        nextOutputSample_ = start + converted;
    }
}

} // namespace media
